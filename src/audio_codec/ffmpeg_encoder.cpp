// Compressed formats through libavcodec and libavformat. The container writes
// into a non-seekable output (its header first, nothing rewritten later), and
// after every chunk the muxer and the output are flushed, so each chunk's
// bytes leave at once and always form a readable stream.
#include <algorithm>
#include <stdexcept>
#include <vector>

#include "audio_codec/encoder_kinds.h"
#include "audio_codec/ffmpeg_common.h"

namespace {

constexpr int OUTPUT_BUFFER_BYTES = 4096;
// Samples per frame for codecs that take any frame size (FLAC says 0 until asked).
constexpr int VARIABLE_FRAME_SAMPLES = 4096;

struct OutputFree {
  void operator()(AVFormatContext* f) const {
    // The custom I/O context is not released by avformat_free_context, so it goes first. Its
    // buffer is taken from pb because libavformat may have replaced the one allocated at the
    // start. pb is null when open_output() failed halfway.
    if (f->pb) {
      av_freep(&f->pb->buffer);
      avio_context_free(&f->pb);
    }
    avformat_free_context(f);
  }
};
using OutputPtr = std::unique_ptr<AVFormatContext, OutputFree>;

// Float samples when the codec takes them (planar and packed are the same in
// mono), else 16-bit integers made exactly as the uncompressed formats make them.
AVSampleFormat sample_format_for(const AVCodec& codec) {
  // Two passes make float win wherever it stands in the list: S16 followed by FLTP still gives
  // FLTP. A codec without a list falls through to the exception.
  const AVSampleFormat* formats = codec.sample_fmts;
  for (const AVSampleFormat* f = formats; f && *f != AV_SAMPLE_FMT_NONE; ++f)
    if (*f == AV_SAMPLE_FMT_FLT || *f == AV_SAMPLE_FMT_FLTP) return *f;
  for (const AVSampleFormat* f = formats; f && *f != AV_SAMPLE_FMT_NONE; ++f)
    if (*f == AV_SAMPLE_FMT_S16 || *f == AV_SAMPLE_FMT_S16P) return *f;
  throw std::runtime_error(std::string("the ") + codec.name + " encoder takes neither float nor 16-bit samples");
}

// Collects samples in pending_ until a codec frame is full, encodes it, and passes the packets
// through the muxer and its output buffer to receive_bytes(), which calls the sink. The
// constructor already sends the container header, write() may follow any number of times, and
// finish() must be the last call because it drains the codec and ends the container.
class FfmpegEncoder : public AudioEncoder {
 public:
  FfmpegEncoder(const AudioFormatInfo& format, int sample_rate, Sink sink)
      : name_(format.name), sink_(std::move(sink)) {
    keep_ffmpeg_quiet();
    const AVCodec* codec = avcodec_find_encoder_by_name(format.encoder);
    if (!codec) throw std::runtime_error(name_ + " encoder '" + format.encoder + "' is not available");
    codec_.reset(avcodec_alloc_context3(codec));
    if (!codec_) throw std::runtime_error("out of memory for the " + name_ + " encoder");
    codec_->sample_rate = sample_rate;
    codec_->time_base = AVRational{1, sample_rate};
    codec_->sample_fmt = sample_format_for(*codec);
    av_channel_layout_default(&codec_->ch_layout, 1);
    if (format.bit_rate > 0) codec_->bit_rate = format.bit_rate;
    // The container must exist before the codec is opened, since its flags decide whether the
    // codec puts its setup data in a global header. The stream is described only afterwards, when
    // the opened codec has filled in its parameters.
    open_output(format);
    if (output_->oformat->flags & AVFMT_GLOBALHEADER) codec_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    check_av(avcodec_open2(codec_.get(), codec, nullptr), "cannot open the " + name_ + " encoder");
    frame_samples_ = codec_->frame_size > 0 ? codec_->frame_size : VARIABLE_FRAME_SAMPLES;
    AVStream* stream = avformat_new_stream(output_.get(), nullptr);
    if (!stream) throw std::runtime_error("out of memory for the " + name_ + " stream");
    check_av(avcodec_parameters_from_context(stream->codecpar, codec_.get()),
             "cannot describe the " + name_ + " stream");
    // Only a proposal: writing the header may replace it, which is why drain_packets() rescales
    // every timestamp.
    stream->time_base = codec_->time_base;
    check_av(avformat_write_header(output_.get(), nullptr), "cannot write the " + name_ + " header");
    frame_.reset(av_frame_alloc());
    packet_.reset(av_packet_alloc());
    if (!frame_ || !packet_) throw std::runtime_error("out of memory for the " + name_ + " encoder");
    flush_output();
  }

  void write(const float* samples, size_t count) override {
    pending_.insert(pending_.end(), samples, samples + count);
    size_t used = 0;
    // With 1024 samples per frame, 2500 pending samples give two frames, used ends at 2048, and
    // 452 samples wait for the next call. The vector is shifted once after the loop instead of
    // after each frame.
    for (; pending_.size() - used >= static_cast<size_t>(frame_samples_); used += frame_samples_)
      encode(pending_.data() + used, frame_samples_);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
    flush_output();
  }

  void finish() override {
    if (!pending_.empty()) {
      // A codec that accepts a short last frame gets just the remaining samples. Another one gets
      // silence behind them: 452 samples are filled up with 572 zeros to reach 1024.
      const bool small_last = codec_->codec->capabilities &
                              (AV_CODEC_CAP_SMALL_LAST_FRAME | AV_CODEC_CAP_VARIABLE_FRAME_SIZE);
      if (!small_last) pending_.resize(static_cast<size_t>(frame_samples_), 0.0f);
      encode(pending_.data(), static_cast<int>(pending_.size()));
      pending_.clear();
    }
    // A null frame starts draining; the packets the codec still holds must be written before the
    // trailer.
    check_av(avcodec_send_frame(codec_.get(), nullptr), "cannot flush the " + name_ + " encoder");
    drain_packets();
    check_av(av_write_trailer(output_.get()), "cannot end the " + name_ + " stream");
    // Only the byte buffer is flushed here, as the muxer takes no more packets after its trailer.
    flush_bytes();
  }

 private:
  // Called by libavformat with a full or flushed buffer. A refusing sink becomes an I/O error that
  // the output context remembers and flush_bytes() turns into an exception.
  static int receive_bytes(void* self, uint8_t* bytes, int size) {
    auto* encoder = static_cast<FfmpegEncoder*>(self);
    return encoder->sink_(bytes, static_cast<size_t>(size)) ? size : AVERROR(EIO);
  }

  void open_output(const AudioFormatInfo& format) {
    AVFormatContext* output = nullptr;
    check_av(avformat_alloc_output_context2(&output, nullptr, format.muxer, nullptr),
             "cannot make the " + name_ + " container");
    output_.reset(output);
    auto* buffer = static_cast<unsigned char*>(av_malloc(OUTPUT_BUFFER_BYTES));
    if (!buffer) throw std::runtime_error("out of memory for the " + name_ + " output");
    // The 1 opens the context for writing, and without a seek callback the output counts as
    // non-seekable. It keeps this pointer for receive_bytes(), so the encoder must stay at its
    // address.
    output_->pb = avio_alloc_context(buffer, OUTPUT_BUFFER_BYTES, 1, this, nullptr, receive_bytes, nullptr);
    if (!output_->pb) {
      // Without a context nobody owns the buffer yet, and OutputFree skips a null pb.
      av_free(buffer);
      throw std::runtime_error("out of memory for the " + name_ + " output");
    }
    output_->flags |= AVFMT_FLAG_FLUSH_PACKETS;
  }

  void encode(const float* samples, int count) {
    // The unref after sending resets all fields of the frame, so they are set again each time. A
    // new buffer is needed too, because the encoder may still hold a reference to the previous
    // one.
    frame_->nb_samples = count;
    frame_->format = codec_->sample_fmt;
    frame_->sample_rate = codec_->sample_rate;
    check_av(av_channel_layout_copy(&frame_->ch_layout, &codec_->ch_layout), "cannot set up a frame");
    check_av(av_frame_get_buffer(frame_.get(), 0), "out of memory for a " + name_ + " frame");
    if (codec_->sample_fmt == AV_SAMPLE_FMT_FLT || codec_->sample_fmt == AV_SAMPLE_FMT_FLTP) {
      std::copy(samples, samples + count, reinterpret_cast<float*>(frame_->data[0]));
    } else {
      // Mono has a single plane, so data[0] holds all samples for packed and planar formats alike.
      std::transform(samples, samples + count, reinterpret_cast<int16_t*>(frame_->data[0]), float_to_pcm16);
    }
    // The codec's time base is one sample, so timestamps are sample counts: frames of 1024 start
    // at 0, 1024 and 2048.
    frame_->pts = next_pts_;
    next_pts_ += count;
    const int status = avcodec_send_frame(codec_.get(), frame_.get());
    av_frame_unref(frame_.get());
    check_av(status, "the " + name_ + " encoder refused a frame");
    drain_packets();
  }

  void drain_packets() {
    AVStream* stream = output_->streams[0];
    for (;;) {
      const int status = avcodec_receive_packet(codec_.get(), packet_.get());
      if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return;
      check_av(status, "the " + name_ + " encoder failed");
      // Converts sample counts to the time base the muxer settled on: at 24000 Hz, timestamp 480
      // becomes 960 in a 1/48000 base.
      av_packet_rescale_ts(packet_.get(), codec_->time_base, stream->time_base);
      packet_->stream_index = stream->index;
      const int written = av_write_frame(output_.get(), packet_.get());
      // av_write_frame leaves the packet's reference with the caller, so it is released before a
      // failure can throw.
      av_packet_unref(packet_.get());
      check_av(written, "cannot write " + name_ + " audio");
    }
  }

  // Sends out what the container holds back (an Ogg page in progress) and
  // what waits in the output buffer.
  void flush_output() {
    if (output_->oformat->flags & AVFMT_ALLOW_FLUSH)
      check_av(av_write_frame(output_.get(), nullptr), "cannot write " + name_ + " audio");
    flush_bytes();
  }

  void flush_bytes() {
    // avio_flush returns nothing; a failed delivery shows only in the context's error field.
    avio_flush(output_->pb);
    if (output_->pb->error < 0) check_av(output_->pb->error, "cannot write " + name_ + " audio");
  }

  std::string name_;
  Sink sink_;
  CodecContextPtr codec_;
  OutputPtr output_;
  FramePtr frame_;
  PacketPtr packet_;
  int frame_samples_ = 0;
  int64_t next_pts_ = 0;
  std::vector<float> pending_;
};

}  // namespace

std::unique_ptr<AudioEncoder> make_ffmpeg_encoder(const AudioFormatInfo& format, int sample_rate,
                                                  AudioEncoder::Sink sink) {
  return std::make_unique<FfmpegEncoder>(format, sample_rate, std::move(sink));
}

std::unique_ptr<AudioEncoder> make_audio_encoder(const AudioFormatInfo& format, int sample_rate,
                                                 AudioEncoder::Sink sink) {
  // A null encoder name marks the uncompressed formats; of these only "wav" gets a header.
  if (format.encoder) return make_ffmpeg_encoder(format, sample_rate, std::move(sink));
  return make_pcm_encoder(std::string(format.name) == "wav", sample_rate, std::move(sink));
}
