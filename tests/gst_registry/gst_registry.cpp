// Brings the plugin registry named by GST_REGISTRY_1_0 up to date (GStreamer scans what is new or
// changed while it starts) and says what it holds.
#include <gst/gst.h>

#include <cstdio>

int main(int argc, char** argv) {
  const char* file = g_getenv("GST_REGISTRY_1_0");
  if (!file || !*file) {
    std::fprintf(stderr, "GST_REGISTRY_1_0 is not set\n");
    return 1;
  }
  GError* error = nullptr;
  if (!gst_init_check(&argc, &argv, &error)) {
    std::fprintf(stderr, "GStreamer did not start: %s\n", error ? error->message : "?");
    return 1;
  }
  GList* plugins = gst_registry_get_plugin_list(gst_registry_get());
  std::printf("%u plugins in %s\n", g_list_length(plugins), file);
  gst_plugin_list_free(plugins);
  const bool made = g_file_test(file, G_FILE_TEST_IS_REGULAR);
  gst_deinit();
  if (!made) {
    std::fprintf(stderr, "%s was not written\n", file);
    return 1;
  }
  return 0;
}
