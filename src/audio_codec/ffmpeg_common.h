// What the FFmpeg encoder and decoder share: owning pointers for FFmpeg's
// objects and error texts.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
}

#include <memory>
#include <string>

struct CodecContextFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct ResamplerFree {
  void operator()(SwrContext* s) const { swr_free(&s); }
};

using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using ResamplerPtr = std::unique_ptr<SwrContext, ResamplerFree>;

// "<what>: <FFmpeg's text for status>".
std::string av_failure(const std::string& what, int status);

// Throws std::runtime_error(av_failure(what, status)) when status < 0; returns it otherwise.
int check_av(int status, const std::string& what);

// FFmpeg prints its notes (encoder statistics, "unable to rewrite FLAC header"
// of a non-seekable output) to standard error; only its errors are kept.
void keep_ffmpeg_quiet();
