// qkd._qkd: libqkd's objects for Python. Whole runs of frames are coded here,
// with the GIL released; the package in python/qkd/ adds buffering and files.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "qkd/qkd.h"

namespace py = pybind11;

namespace {

py::object &error_type() {
  static py::object type;
  return type;
}

// A libqkd object is for one thread at a time. Python threads may share one, and
// the GIL is released while it codes: each object's calls take its own lock, the
// GIL first given up, so no thread waits for an object's lock holding the GIL
// (and one holding the lock may take the GIL back for a moment).
using Lock = std::unique_lock<std::mutex>;

// Frames coded between two looks at Ctrl-C and other signals.
constexpr std::size_t kSignalCheckFrames = 64;

// With the GIL released and the object's lock held: runs Python's signal
// handlers every kSignalCheckFrames frames, throwing what one raises
// (KeyboardInterrupt). The object stays usable; the frames coded so far are lost.
void check_signals(std::size_t frame) {
  if (frame % kSignalCheckFrames != kSignalCheckFrames - 1) return;
  py::gil_scoped_acquire held;
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// QkdError carrying the library's text and its status as .status.
[[noreturn]] void raise_status(int status, const char *call) {
  py::object e = error_type()(std::string(call) + ": " + qkd_strerror(status));
  e.attr("status") = status;
  PyErr_SetObject(error_type().ptr(), e.ptr());
  throw py::error_already_set();
}

int check(int result, const char *call) {
  if (result < 0) raise_status(result, call);
  return result;
}

class Encoder {
 public:
  explicit Encoder(int mode) {
    int error = 0;
    enc_ = qkd_encoder_create(mode, &error);
    if (enc_ == nullptr) raise_status(error, "qkd_encoder_create");
  }
  ~Encoder() { qkd_encoder_destroy(enc_); }
  Encoder(const Encoder &) = delete;
  Encoder &operator=(const Encoder &) = delete;

  int mode() const { return qkd_encoder_mode(enc_); }

  // A whole number of frames of samples in, as many 9-byte frames out.
  py::bytes encode_frames(const py::array_t<int16_t, py::array::c_style> &pcm) {
    if (pcm.ndim() != 1) throw py::value_error("pcm must be one-dimensional");
    const auto n = static_cast<std::size_t>(pcm.shape(0));
    if (n % QKD_FRAME_SAMPLES != 0) throw py::value_error("pcm length must be a multiple of 180");
    const std::size_t frames = n / QKD_FRAME_SAMPLES;
    std::string out(frames * QKD_FRAME_BYTES, '\0');
    const int16_t *in = pcm.data();
    int status = 0;
    {
      py::gil_scoped_release unlocked;
      Lock lock(mutex_);
      for (std::size_t f = 0; f < frames && status >= 0; ++f) {
        status = qkd_encode(enc_, in + f * QKD_FRAME_SAMPLES, QKD_FRAME_SAMPLES,
                            reinterpret_cast<uint8_t *>(out.data()) + f * QKD_FRAME_BYTES, QKD_FRAME_BYTES);
        check_signals(f);
      }
    }
    check(status, "qkd_encode");
    return py::bytes(out);
  }

 private:
  qkd_encoder *enc_ = nullptr;
  std::mutex mutex_;
};

class Decoder {
 public:
  explicit Decoder(bool enhanced) {
    int error = 0;
    dec_ = qkd_decoder_create_flags(enhanced ? QKD_DECODE_ENHANCED : 0u, &error);
    if (dec_ == nullptr) raise_status(error, "qkd_decoder_create_flags");
  }
  bool enhanced() const { return (qkd_decoder_flags(dec_) & static_cast<int>(QKD_DECODE_ENHANCED)) != 0; }
  ~Decoder() { qkd_decoder_destroy(dec_); }
  Decoder(const Decoder &) = delete;
  Decoder &operator=(const Decoder &) = delete;

  float warp() {
    float w = 0;
    int status;
    {
      py::gil_scoped_release unlocked;
      Lock lock(mutex_);
      status = qkd_decoder_get_warp(dec_, &w);
    }
    check(status, "qkd_decoder_get_warp");
    return w;
  }
  void set_warp(float w) {
    int status;
    {
      py::gil_scoped_release unlocked;
      Lock lock(mutex_);
      status = qkd_decoder_set_warp(dec_, w);
    }
    check(status, "qkd_decoder_set_warp");
  }
  int max_samples() {
    py::gil_scoped_release unlocked;
    Lock lock(mutex_);
    return qkd_decoder_max_samples(dec_);
  }
  // For a decoder of the caller's own, used by no other thread.
  qkd_decoder *get() { return dec_; }

  // Whole frames in, everything they yield out.
  py::array_t<int16_t> decode_frames(const py::bytes &data) {
    const std::string_view bytes = data;
    if (bytes.size() % QKD_FRAME_BYTES != 0) throw py::value_error("data length must be a multiple of 9");
    const std::size_t frames = bytes.size() / QKD_FRAME_BYTES;
    std::vector<int16_t> out;
    int status = 0;
    {
      py::gil_scoped_release unlocked;
      Lock lock(mutex_);
      out.reserve(frames * static_cast<std::size_t>(qkd_decoder_max_samples(dec_)));
      int16_t pcm[QKD_MAX_DECODE_SAMPLES];
      for (std::size_t f = 0; f < frames && status >= 0; ++f) {
        status = qkd_decode(dec_, reinterpret_cast<const uint8_t *>(bytes.data()) + f * QKD_FRAME_BYTES,
                            QKD_FRAME_BYTES, pcm, QKD_MAX_DECODE_SAMPLES);
        if (status > 0) out.insert(out.end(), pcm, pcm + status);
        check_signals(f);
      }
    }
    check(status, "qkd_decode");
    return to_array(out);
  }

  py::array_t<int16_t> conceal(int frames) {
    if (frames < 0) throw py::value_error("frames must not be negative");
    std::vector<int16_t> out;
    int status = 0;
    {
      py::gil_scoped_release unlocked;
      Lock lock(mutex_);
      int16_t pcm[QKD_MAX_DECODE_SAMPLES];
      for (int f = 0; f < frames && status >= 0; ++f) {
        status = qkd_conceal(dec_, pcm, QKD_MAX_DECODE_SAMPLES);
        if (status > 0) out.insert(out.end(), pcm, pcm + status);
        check_signals(static_cast<std::size_t>(f));
      }
    }
    check(status, "qkd_conceal");
    return to_array(out);
  }

 private:
  static py::array_t<int16_t> to_array(const std::vector<int16_t> &v) {
    py::array_t<int16_t> a(static_cast<py::ssize_t>(v.size()));
    if (!v.empty()) std::memcpy(a.mutable_data(), v.data(), v.size() * sizeof(int16_t));
    return a;
  }
  qkd_decoder *dec_ = nullptr;
  std::mutex mutex_;
};

// Per-frame parameters of whole frames, as arrays.
py::dict frame_params(const py::bytes &data) {
  const std::string_view bytes = data;
  if (bytes.size() % QKD_FRAME_BYTES != 0) throw py::value_error("data length must be a multiple of 9");
  const auto n = static_cast<py::ssize_t>(bytes.size() / QKD_FRAME_BYTES);
  py::array_t<uint16_t> indices({n, py::ssize_t{QKD_INDEX_COUNT}});
  py::array_t<float> pitch(n), voicing(n), energy(n);
  py::array_t<float> lsf({n, py::ssize_t{10}});
  py::array_t<float> amplitudes({n, py::ssize_t{QKD_HARMONICS}});
  auto idx = indices.mutable_unchecked<2>();
  auto l = lsf.mutable_unchecked<2>();
  auto a = amplitudes.mutable_unchecked<2>();
  Decoder tables(false);
  for (py::ssize_t f = 0; f < n; ++f) {
    qkd_frame_params p;
    check(qkd_frame_params_decode(tables.get(), reinterpret_cast<const uint8_t *>(bytes.data()) + f * QKD_FRAME_BYTES,
                                  QKD_FRAME_BYTES, &p),
          "qkd_frame_params_decode");
    for (int i = 0; i < QKD_INDEX_COUNT; ++i) idx(f, i) = p.indices[i];
    for (int i = 0; i < 10; ++i) l(f, i) = p.lsf_hz[i];
    for (int i = 0; i < QKD_HARMONICS; ++i) a(f, i) = p.amplitudes[i];
    pitch.mutable_at(f) = p.pitch_hz;
    voicing.mutable_at(f) = p.voicing;
    energy.mutable_at(f) = p.energy_db;
  }
  py::dict d;
  d["indices"] = indices;
  d["pitch_hz"] = pitch;
  d["voicing"] = voicing;
  d["energy_db"] = energy;
  d["lsf_hz"] = lsf;
  d["amplitudes"] = amplitudes;
  return d;
}

}  // namespace

PYBIND11_MODULE(_qkd, m) {
  m.doc() = "libqkd's encoder, decoder and frame parameters (use the qkd package)";
  error_type() = py::reinterpret_borrow<py::object>(PyErr_NewExceptionWithDoc(
      "qkd.QkdError", "A libqkd call failed; .status holds its QKD_ERR_ code.", PyExc_RuntimeError, nullptr));
  m.attr("QkdError") = error_type();

  m.attr("SAMPLE_RATE") = QKD_SAMPLE_RATE;
  m.attr("FRAME_SAMPLES") = QKD_FRAME_SAMPLES;
  m.attr("FRAME_BYTES") = QKD_FRAME_BYTES;
  m.attr("FRAME_BITS") = QKD_FRAME_BITS;
  m.attr("WARP_MIN") = QKD_WARP_MIN;
  m.attr("FLUSH_FRAMES") = QKD_FLUSH_FRAMES;
  m.attr("WARP_MAX") = QKD_WARP_MAX;
  m.attr("MAX_DECODE_SAMPLES") = QKD_MAX_DECODE_SAMPLES;
  m.attr("MODE_REFERENCE") = QKD_MODE_REFERENCE;
  m.attr("MODE_PERCEPTUAL") = QKD_MODE_PERCEPTUAL;
  m.def(
      "version", [] { return std::string(qkd_version_string()); }, "libqkd's version, \"1.0.0\"");
  m.def("strerror", &qkd_strerror, "The text of a status", py::arg("status"));

  py::class_<Encoder>(m, "Encoder")
      .def(py::init<int>(), py::arg("mode") = QKD_MODE_REFERENCE)
      .def_property_readonly("mode", &Encoder::mode)
      .def("encode_frames", &Encoder::encode_frames, py::arg("pcm"),
           "int16 samples, a multiple of 180, to as many 9-byte frames");
  py::class_<Decoder>(m, "Decoder")
      .def(py::init<bool>(), py::arg("enhanced") = false)
      .def_property_readonly("enhanced", &Decoder::enhanced)
      .def_property("warp", &Decoder::warp, &Decoder::set_warp)
      .def_property_readonly("max_samples", &Decoder::max_samples)
      .def("decode_frames", &Decoder::decode_frames, py::arg("data"), "whole 9-byte frames to int16 samples")
      .def("conceal", &Decoder::conceal, py::arg("frames") = 1, "comfort noise in place of lost frames");
  m.def("frame_params", &frame_params, py::arg("data"), "per-frame indices and decoded values of whole frames");
}
