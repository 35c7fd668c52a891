/*
 * Decodes the best audio stream of a file into one vector of interleaved float samples. The
 * constructor opens the container, the decoder and a converter that changes only the sample
 * format, keeping rate and channel layout. run() then moves packets to the decoder, and
 * receive_frames() pulls the finished frames and hands them to append(), which converts them and
 * enforces the time limit. Every failure leaves as an exception, and the owning pointers release
 * what was opened so far.
 */
#include "audio_codec/decoder.h"

#include <cstdio>
#include <stdexcept>

#include "audio_codec/ffmpeg_common.h"

namespace {

struct InputClose {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
using InputPtr = std::unique_ptr<AVFormatContext, InputClose>;

class Decoding {
 public:
  Decoding(const std::string& path, double max_seconds) : max_seconds_(max_seconds) {
    keep_ffmpeg_quiet();
    AVFormatContext* input = nullptr;
    check_av(avformat_open_input(&input, path.c_str(), nullptr, nullptr), "not a readable audio file");
    // Ownership starts only after the open succeeded; on failure FFmpeg has already released the
    // context itself.
    input_.reset(input);
    check_av(avformat_find_stream_info(input_.get(), nullptr), "cannot read the file's streams");
    const AVCodec* codec = nullptr;
    stream_ = check_av(av_find_best_stream(input_.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0),
                       "no audio stream");
    codec_.reset(avcodec_alloc_context3(codec));
    if (!codec_) throw std::runtime_error("out of memory for the decoder");
    check_av(avcodec_parameters_to_context(codec_.get(), input_->streams[stream_]->codecpar),
             "cannot set up the decoder");
    check_av(avcodec_open2(codec_.get(), codec, nullptr), "cannot open the decoder");
    if (codec_->sample_rate <= 0 || codec_->ch_layout.nb_channels <= 0)
      throw std::runtime_error("the audio stream has no sample rate or channels");
    // Some streams give only a channel count. It is saved first because uninit resets it; a count
    // of 2, for example, becomes the default stereo layout.
    if (codec_->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
      const int channels = codec_->ch_layout.nb_channels;
      av_channel_layout_uninit(&codec_->ch_layout);
      av_channel_layout_default(&codec_->ch_layout, channels);
    }
    out_.sample_rate = codec_->sample_rate;
    out_.channels = codec_->ch_layout.nb_channels;
    SwrContext* resampler = nullptr;
    check_av(swr_alloc_set_opts2(&resampler, &codec_->ch_layout, AV_SAMPLE_FMT_FLT, codec_->sample_rate,
                                 &codec_->ch_layout, codec_->sample_fmt, codec_->sample_rate, 0, nullptr),
             "cannot set up the sample conversion");
    converter_.reset(resampler);
    check_av(swr_init(converter_.get()), "cannot set up the sample conversion");
    frame_.reset(av_frame_alloc());
    packet_.reset(av_packet_alloc());
    if (!frame_ || !packet_) throw std::runtime_error("out of memory for the decoder");
  }

  DecodedAudio run() {
    for (;;) {
      const int status = av_read_frame(input_.get(), packet_.get());
      if (status == AVERROR_EOF) break;
      check_av(status, "cannot read the file");
      if (packet_->stream_index == stream_) {
        const int sent = avcodec_send_packet(codec_.get(), packet_.get());
        av_packet_unref(packet_.get());
        // A damaged packet is skipped, as players do.
        if (sent < 0 && sent != AVERROR_INVALIDDATA) check_av(sent, "cannot decode the audio");
        receive_frames();
      } else {
        av_packet_unref(packet_.get());
      }
    }
    // A null packet switches the decoder to draining, so the frames it still holds back come out
    // in the call below.
    check_av(avcodec_send_packet(codec_.get(), nullptr), "cannot decode the audio");
    receive_frames();
    if (out_.samples.empty()) throw std::runtime_error("the file holds no audio samples");
    // The result is moved out, so run() works once per object.
    return std::move(out_);
  }

 private:
  // Empties the decoder after each packet, so that it can accept the next one. EAGAIN means it
  // wants more input, EOF that draining is complete.
  void receive_frames() {
    for (;;) {
      const int status = avcodec_receive_frame(codec_.get(), frame_.get());
      if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return;
      check_av(status, "cannot decode the audio");
      append(*frame_);
      av_frame_unref(frame_.get());
    }
  }

  // Grows the vector for the whole frame, lets the converter write straight into the new tail,
  // then cuts it to the count really converted.
  void append(const AVFrame& frame) {
    const size_t start = out_.samples.size();
    out_.samples.resize(start + static_cast<size_t>(frame.nb_samples) * out_.channels);
    uint8_t* destination = reinterpret_cast<uint8_t*>(out_.samples.data() + start);
    const int converted = check_av(
        swr_convert(converter_.get(), &destination, frame.nb_samples,
                    const_cast<const uint8_t**>(frame.extended_data), frame.nb_samples),
        "cannot convert the samples");
    out_.samples.resize(start + static_cast<size_t>(converted) * out_.channels);
    // The vector counts all channels: 96000 floats of 48000 Hz stereo are 96000 / 2 / 48000 = 1
    // second. Checking after each frame means at most one frame beyond the limit is held.
    const double seconds = static_cast<double>(out_.samples.size()) / out_.channels / out_.sample_rate;
    if (seconds > max_seconds_) {
      char message[128];
      std::snprintf(message, sizeof message, "the recording is longer than %.0f s", max_seconds_);
      throw std::runtime_error(message);
    }
  }

  double max_seconds_;
  InputPtr input_;
  CodecContextPtr codec_;
  ResamplerPtr converter_;
  FramePtr frame_;
  PacketPtr packet_;
  int stream_ = -1;
  DecodedAudio out_;
};

}  // namespace

DecodedAudio decode_audio_file(const std::string& path, double max_seconds) {
  return Decoding(path, max_seconds).run();
}
