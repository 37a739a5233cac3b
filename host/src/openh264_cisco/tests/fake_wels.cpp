// A stand-in library with the codec's entry points, for what a real build never does: report a release
// whose structures are unknown, or hand out an encoder with a hole in its method table.
#include <cstdlib>
#include <cstring>

namespace {

struct Version {
  unsigned major, minor, revision, reserved;
};

int stub() { return 0; }

// Nine methods, then the two destructor slots of the real interface.
void* g_table[11];
struct FakeEncoder {
  void** vptr;
} g_encoder{g_table};

}  // namespace

extern "C" {

int WelsCreateSVCEncoder(void** out) {
  for (auto& slot : g_table) slot = reinterpret_cast<void*>(&stub);
  if (const char* hole = std::getenv("FAKE_WELS_HOLE")) g_table[std::atoi(hole)] = nullptr;
  *out = &g_encoder;
  return 0;
}
void WelsDestroySVCEncoder(void*) {}
int WelsGetDecoderCapability(void*) { return 0; }
long WelsCreateDecoder(void**) { return 1; }
void WelsDestroyDecoder(void*) {}
Version WelsGetCodecVersion() { return {2, 6, 0, 0}; }
void WelsGetCodecVersionEx(Version* v) {
  const char* minor = std::getenv("FAKE_WELS_MINOR");
  *v = {2, minor != nullptr ? static_cast<unsigned>(std::atoi(minor)) : 6u, 0, 0};
}

}  // extern "C"
