// Each codec's registration: its default record, framing and coders. A new codec
// brings its file here and one row in the engine's table (Codecs.cpp).
#pragma once

#include "Codecs.h"

namespace voiceengine {

GS_CodecInst codecInst(int payloadType, const char* name, int rate, int packetSamples, int bitrate);

CodecSpec pcmuCodec();
CodecSpec pcmaCodec();
CodecSpec g729Codec();
CodecSpec opusCodec(int payloadType, const char* name, int rate, int packetSamples, int bitrate);

}  // namespace voiceengine
