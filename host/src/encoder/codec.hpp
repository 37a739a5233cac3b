#pragma once
// The encoder's names for the platform's codec vocabulary.
#include "platform/codec.hpp"

namespace zelk::encoder {

using platform::ChromaLayout;
using platform::codec_word;
using platform::VideoCodec;

}  // namespace zelk::encoder
