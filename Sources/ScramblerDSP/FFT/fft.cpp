/*
 * Wraps FFTW's real transforms, with plans made once per object and tied to its two arrays.
 * Construction takes the planner mutex, allocates the arrays, loads the kept wisdom on first use
 * in the process, then asks for each direction's plan from wisdom and falls back to an estimate.
 * From then on forward() and inverse() just execute between real_ and spectrum_ without a lock,
 * while the overloads with pointers copy in, execute and copy out. The destructor takes the mutex
 * again, since destroying plans touches the planner's shared state too.
 */
#include "fft.h"

#include <fftw3.h>

#include <mutex>

namespace scrambler {

namespace {
// A function-local static, so the mutex exists before the first caller locks it, even during
// static initialisation. It also guards the imported flag below. It isn't recursive: nothing
// called under it may lock it again.
std::mutex& plannerMutex() {
  static std::mutex m;
  return m;
}

// Plans chosen ahead of time. Measured on the Efficient voice at 48 kHz,
// FFTW_ESTIMATE's plans cost about 10 % of the whole voice over measured
// ones, but measuring takes 0.2 to 0.35 s per transform (about 0.8 s for one
// voice at 48 kHz), on the thread that starts the engine, and what it keeps
// depends on how busy the machine is at that moment. So the measurement is
// made once, off line, and kept below as FFTW's own wisdom: FFTW_PATIENT
// plans of both directions on FFTW-allocated arrays, for the power-of-two
// frames of 1024 to 8192 points and the autocorrelation lengths of 16, 44.1,
// 48 and 96 kHz (1296, 2880, 5760), exported with
// fftwf_export_wisdom_to_string from FFTW 3.3.10 on an x86-64 processor with
// AVX. Replaying it takes microseconds and always gives the same plan.
// FFTW refuses wisdom made by another version or build, and a replayed plan
// whose codelets the processor lacks; any transform it does not cover is
// planned with FFTW_ESTIMATE, as before.
constexpr char kWisdom[] = R"((fftw-3.3.10 fftwf_wisdom #x9e7d4dee #xdb14fed1 #x34bf76a4 #xeb6e8fdf
  (fftwf_codelet_hc2cfdftv_2_sse2 0 #x11048 #x11048 #x0 #x3f67885c #x1d118905 #x1b4c027b #x7ecffc87)
  (fftwf_codelet_t1bv_6_avx 0 #x10048 #x10048 #x0 #x7f7b301d #x002d221f #xd1c756e7 #xdfecd4a3)
  (fftwf_codelet_n2bv_12_sse2 0 #x10048 #x10048 #x0 #xb31f0f4c #x5d0a3a7a #x406025a9 #x9fd70527)
  (fftwf_codelet_n1bv_64_avx 0 #x10048 #x10048 #x0 #xfb0ac5f4 #xc6825a16 #xd3fb16b0 #xe25f6174)
  (fftwf_codelet_t2fv_20_avx 0 #x11048 #x11048 #x0 #xd51295a3 #xd7920b5d #x574a8a3a #x18ab4f23)
  (fftwf_codelet_r2cb_2 2 #x10048 #x10048 #x0 #x26b0c42f #xbd098526 #x571cd85c #x2d5c8709)
  (fftwf_dft_vrank_geq1_register 0 #x11048 #x11048 #x0 #xf65f79f4 #x52391680 #x337c0fad #xdd7d9b27)
  (fftwf_codelet_n2fv_12_avx 0 #x11048 #x11048 #x0 #x5735237b #x596c8bf3 #xfd100d17 #x879c9ffd)
  (fftwf_codelet_r2cfII_2 2 #x11048 #x11048 #x0 #x071d006c #xaa66368d #x10d263da #xb326dbb7)
  (fftwf_codelet_t1bv_9_avx 0 #x10048 #x10048 #x0 #xdf4513b4 #x974ed008 #x5eb4c3aa #xa3e32a98)
  (fftwf_codelet_hc2cfdftv_2_sse2 0 #x11048 #x11048 #x0 #x1f345bfd #x835d728f #x2ae19df3 #xffc8b612)
  (fftwf_codelet_hc2cbdftv_2_sse2 0 #x10048 #x10048 #x0 #x1f5f22d9 #xed218381 #x10c9c094 #xe9e7bb90)
  (fftwf_codelet_r2cfII_12 2 #x11048 #x11048 #x0 #xcde53a0f #xfd07da5f #xe929f792 #xaded86e4)
  (fftwf_codelet_n2fv_64_avx 0 #x11048 #x11048 #x0 #xb8f48902 #x3e3cffd5 #x0902e318 #xff82254a)
  (fftwf_codelet_n2fv_64_avx 0 #x11048 #x11048 #x0 #x27df1dad #x2c21af60 #x212f0751 #x93d6078b)
  (fftwf_codelet_n1fv_12_sse2 0 #x11048 #x11048 #x0 #xc91f3fca #x0025d905 #x43c77a8e #x4339e657)
  (fftwf_codelet_r2cfII_2 2 #x11048 #x11048 #x0 #x762c26e8 #xabff79e3 #x3a063506 #x18c57a3c)
  (fftwf_codelet_r2cbIII_2 2 #x10048 #x10048 #x0 #x3d9902a2 #xadaa2acf #x4ef660b2 #xec7a3bfe)
  (fftwf_codelet_t1fv_6_avx 0 #x11048 #x11048 #x0 #x94778429 #x57b42524 #x3dc63bc4 #x4a98ae66)
  (fftwf_codelet_r2cb_16 2 #x10048 #x10048 #x0 #x3f534c57 #xc0ece152 #x27925e6d #x2074df4a)
  (fftwf_codelet_n2fv_12_avx 0 #x11048 #x11048 #x0 #xcebfc11b #x1f5b164f #x98dc6fbe #x1623901f)
  (fftwf_codelet_r2cbIII_2 2 #x10048 #x10048 #x0 #xe626ee39 #x22e6ea88 #xb8e515e3 #xc8392db7)
  (fftwf_codelet_r2cb_2 2 #x10048 #x10048 #x0 #xbf76898c #x7d78c8ce #x8377740c #x9d79896b)
  (fftwf_dft_vrank_geq1_register 0 #x10048 #x10048 #x0 #x0c8d0eac #x78bbe716 #xaa44fc97 #x864a48b9)
  (fftwf_codelet_r2cf_2 2 #x11048 #x11048 #x0 #xfe444ab2 #x3f245c61 #x5e91f2fc #xe780a02d)
  (fftwf_codelet_t1bv_12_avx 0 #x10048 #x10048 #x0 #xc5a17637 #xfeb46782 #x727b28c7 #xc45c13df)
  (fftwf_codelet_r2cbIII_16 2 #x10048 #x10048 #x0 #x77459496 #x16b3cf9a #xfb142844 #x2ddf4742)
  (fftwf_codelet_n2bv_12_avx 0 #x10048 #x10048 #x0 #x4095136e #x336afcc7 #x6ae28e9e #xb1bdee4b)
  (fftwf_codelet_r2cf_2 2 #x11048 #x11048 #x0 #xc84dba69 #xa695aab6 #x8928d70f #x117bc297)
  (fftwf_codelet_r2cf_12 2 #x11048 #x11048 #x0 #xa66b48e0 #x2ba07f74 #x6fd437e8 #x5f931b7a)
  (fftwf_dft_vrank_geq1_register 0 #x10048 #x10048 #x0 #xca7e8d11 #x5f76d876 #x113bf1d9 #xc1d4d41e)
  (fftwf_codelet_n1bv_128_avx 0 #x10048 #x10048 #x0 #x41a04f59 #x324a3f79 #x9a83c4b0 #x5ad99c23)
  (fftwf_codelet_t1buv_4_avx 0 #x10048 #x10048 #x0 #x7ed1998d #x01174436 #xeb328237 #x1f38ad00)
  (fftwf_codelet_hc2cbdftv_2_sse2 0 #x10048 #x10048 #x0 #xa94ed04f #x80d4ccfe #x2d807903 #xc82aaa8d)
  (fftwf_dft_vrank_geq1_register 0 #x10048 #x10048 #x0 #xb0fe7de1 #x0e7a3b19 #x43caadd0 #x71fc5b40)
  (fftwf_codelet_t1buv_4_avx 0 #x10048 #x10048 #x0 #xafaecf83 #x18422d6d #x06a4abac #xae4b9fc4)
  (fftwf_codelet_r2cf_2 2 #x11048 #x11048 #x0 #xd658ae40 #x264bdaad #x9f65b0ce #x5f22bb8b)
  (fftwf_codelet_hc2cbdftv_16_sse2 0 #x10048 #x10048 #x0 #x99129601 #x565cc48e #x0e3e5326 #xd444a242)
  (fftwf_codelet_r2cbIII_2 2 #x10048 #x10048 #x0 #xc266d7ae #xcc604c28 #xabefc5b9 #x5c765009)
  (fftwf_codelet_r2cf_2 2 #x11048 #x11048 #x0 #xd332bf71 #xe0641c7b #x1ddc0246 #x7c01678c)
  (fftwf_dft_vrank_geq1_register 0 #x10048 #x10048 #x0 #x008e9315 #xc8fba7cd #x128248bb #xb234a554)
  (fftwf_codelet_hc2cfdftv_2_sse2 0 #x11048 #x11048 #x0 #x42ead677 #x86451fba #xaefc212f #xfe3ad2af)
  (fftwf_codelet_r2cfII_2 2 #x11048 #x11048 #x0 #xf4706e13 #x6e8bbca0 #x9c704b36 #x8e8181fc)
  (fftwf_codelet_hc2cbdftv_4_sse2 0 #x10048 #x10048 #x0 #x33b55dab #xe700b258 #x1523ad42 #x1ea71b18)
  (fftwf_codelet_r2cfII_2 2 #x11048 #x11048 #x0 #xed140e8b #x52246069 #xef62a47d #x6ea03b53)
  (fftwf_dft_vrank_geq1_register 0 #x11048 #x11048 #x0 #xd8acc45d #x65c3a44b #x03fd2d5f #x24dde2a4)
  (fftwf_codelet_t2bv_32_avx 0 #x10048 #x10048 #x0 #xd86f0fcc #x804581bb #x5ccfdfba #x14108c49)
  (fftwf_codelet_r2cb_2 2 #x10048 #x10048 #x0 #xaead0049 #xd1d35209 #x505ce6f2 #xf09dd3a2)
  (fftwf_dft_vrank_geq1_register 0 #x10048 #x10048 #x0 #x6cecf7e9 #x79e76dad #x05bf764e #xa3c2e6a7)
  (fftwf_codelet_n2bv_12_avx 0 #x10048 #x10048 #x0 #xac436dea #xbbf0a0dc #xae08bf3a #xfd4c3d97)
  (fftwf_codelet_r2cbIII_4 2 #x10048 #x10048 #x0 #xa3a72234 #x20d0a26e #xb4f72605 #x3ca8a047)
  (fftwf_codelet_t2fv_32_avx 0 #x11048 #x11048 #x0 #xfeec02f8 #xbbf06357 #xb26e7a2b #xf7b9dcb8)
  (fftwf_codelet_hc2cfdftv_2_sse2 0 #x11048 #x11048 #x0 #x75cb0b70 #xca641787 #xed23b032 #x151f7e6f)
  (fftwf_codelet_t2fv_32_avx 0 #x11048 #x11048 #x0 #xc6ca45ce #xf08c5f4a #x61a53ade #xe5e374c8)
  (fftwf_codelet_hc2cfdftv_2_sse2 0 #x11048 #x11048 #x0 #xc447d79d #x3bb36c12 #x2e7c8386 #xc241521c)
  (fftwf_dft_vrank_geq1_register 0 #x11048 #x11048 #x0 #x273120b0 #x9c2833bc #xe6468268 #x7817c59e)
  (fftwf_codelet_r2cbIII_32 2 #x10048 #x10048 #x0 #xfb6325e6 #xc5f7d7e7 #xa3c7d523 #xcdd7aae7)
  (fftwf_codelet_hc2cbdftv_2_sse2 0 #x10048 #x10048 #x0 #xf79ac7f1 #x23f22ac5 #x10daa5f5 #xce86f3b6)
  (fftwf_codelet_hc2cfdftv_12_sse2 0 #x11048 #x11048 #x0 #x0905fe80 #x975fd91f #x066c18a2 #x3a9ff61f)
  (fftwf_codelet_n2fv_16_avx 0 #x11048 #x11048 #x0 #x6bc654fe #x3dad2fa1 #x5cd16e26 #x494045a5)
  (fftwf_codelet_r2cb_4 2 #x10048 #x10048 #x0 #xabc18815 #x51ef634f #xa757ef18 #x4a9fec38)
  (fftwf_codelet_n2bv_32_avx 0 #x10048 #x10048 #x0 #x9eb2edbf #x922114ae #xb3ba36b9 #x31dd942c)
  (fftwf_codelet_r2cb_2 2 #x10048 #x10048 #x0 #x48a90cfd #x5113c61f #xb7c50f50 #x81782bf3)
  (fftwf_codelet_r2cfII_2 2 #x11048 #x11048 #x0 #x0f9bbec4 #xaf177e66 #xae9fc9cb #x69add438)
  (fftwf_codelet_t1buv_6_avx 0 #x10048 #x10048 #x0 #x1b71f10f #x29035a29 #xb8d051c2 #xdda00bb7)
  (fftwf_codelet_r2cb_32 2 #x10048 #x10048 #x0 #x6dc3ba28 #x3b6d2c39 #x1dc122d8 #x29827e94)
  (fftwf_codelet_t2fv_32_avx 0 #x11048 #x11048 #x0 #xa5af12be #x8ea95383 #xcd10c847 #xe6812dfa)
  (fftwf_codelet_hc2cbdftv_2_sse2 0 #x10048 #x10048 #x0 #x79239799 #xab9dcb1f #xbed69e74 #x77001aa7)
  (fftwf_codelet_r2cfII_2 2 #x11048 #x11048 #x0 #x66160615 #xeff0bc02 #x776423ce #xe51d3a0d)
  (fftwf_codelet_r2cf_2 2 #x11048 #x11048 #x0 #xc4589152 #x2c904887 #x3df0c9d3 #x054d1070)
  (fftwf_codelet_t2bv_20_avx 0 #x10048 #x10048 #x0 #xb18bfb50 #x8a715894 #xce893f5d #x28335644)
  (fftwf_codelet_t1fv_12_avx 0 #x11048 #x11048 #x0 #xd239b888 #x746a5794 #x61cfea6a #x1a6dee78)
  (fftwf_codelet_hc2cfdftv_2_sse2 0 #x11048 #x11048 #x0 #x303b5f97 #xcfb94271 #x0ed601aa #x484ed26b)
  (fftwf_codelet_n1bv_128_avx 0 #x10048 #x10048 #x0 #x8b47acf9 #x0883adac #x61123b09 #x9bd949f2)
  (fftwf_codelet_hc2cbdftv_32_sse2 0 #x10048 #x10048 #x0 #x35391f4d #x4848fdd9 #x0d135c52 #x15138e60)
  (fftwf_codelet_t2bv_20_avx 0 #x10048 #x10048 #x0 #x7ef8dd00 #x57b611df #x5d37c011 #xfc46b65a)
  (fftwf_codelet_t2fv_20_avx 0 #x11048 #x11048 #x0 #x4c67307a #x65631d28 #xe965bb20 #x8a564d0d)
  (fftwf_codelet_n2fv_32_avx 0 #x11048 #x11048 #x0 #x407181dc #x8a77cb1e #xa88df8c5 #xa32373b5)
  (fftwf_codelet_t1fv_9_avx 0 #x11048 #x11048 #x0 #x42dc0810 #xd12208b4 #x40a693bd #xd057f2b2)
  (fftwf_codelet_r2cf_2 2 #x11048 #x11048 #x0 #x52d4cebb #x3d61daaa #x6b7f5c22 #x0a343c15)
  (fftwf_codelet_t1fv_64_avx 0 #x11048 #x11048 #x0 #x21c528b9 #x63c201bc #xa3c09b11 #xc2b338e6)
  (fftwf_codelet_r2cbIII_2 2 #x10048 #x10048 #x0 #x83fe5d57 #x9d1b4299 #xf5cd1fd7 #xd6762304)
))";

// Under the planner mutex.
void importWisdomOnce() {
  // FFTW's wisdom is shared by the whole process, so one import serves later objects too. The
  // result isn't checked: if FFTW refuses the string, the flag is set all the same and no retry
  // follows; wisdom-only requests can then return null, which the constructor answers with an
  // estimate.
  static bool imported = false;
  if (!imported) fftwf_import_wisdom_from_string(kWisdom);
  imported = true;
}
}  // namespace

RealFft::RealFft(int n) : n_(n) {
  std::lock_guard<std::mutex> lock(plannerMutex());
  real_ = fftwf_alloc_real(size_t(n));
  auto* spectrum = fftwf_alloc_complex(size_t(n / 2 + 1));
  // fftwf_complex is two floats, real part first, so the same memory reads as interleaved bins.
  // For n = 1024 that is 513 bins in 1026 floats.
  spectrum_ = reinterpret_cast<float*>(spectrum);
  // After a failed allocation both plans stay null, so valid() is false; the destructor still runs
  // and frees whichever array was obtained.
  if (!real_ || !spectrum) return;
  importWisdomOnce();
  // Replays the kept plans where they apply; never measures.
  forward_ = fftwf_plan_dft_r2c_1d(n, real_, spectrum, FFTW_MEASURE | FFTW_WISDOM_ONLY);
  // Recorded before the fallback below, which fills forward_ as well and would hide where the plan
  // came from.
  const bool forwardMeasured = forward_ != nullptr;
  // FFTW_WISDOM_ONLY makes the planner return null rather than measure when its wisdom doesn't
  // cover n.
  if (!forward_) forward_ = fftwf_plan_dft_r2c_1d(n, real_, spectrum, FFTW_ESTIMATE);
  inverse_ = fftwf_plan_dft_c2r_1d(n, spectrum, real_, FFTW_MEASURE | FFTW_WISDOM_ONLY);
  // Has to sit between the two inverse requests: here a non-null inverse_ still means a plan from
  // wisdom. One replayed and one estimated direction gives false, and FrameAutocorrelation then
  // drops its shorter length for 2n.
  measured_ = forwardMeasured && inverse_ != nullptr;
  if (!inverse_) inverse_ = fftwf_plan_dft_c2r_1d(n, spectrum, real_, FFTW_ESTIMATE);
  // fftwf_alloc memory starts uninitialised. Clearing comes after planning, so the arrays hold
  // zeros before the first transform whatever the planner did with them.
  for (int i = 0; i < n; ++i) real_[i] = 0;
  for (int i = 0; i < n + 2; ++i) spectrum_[i] = 0;
}

RealFft::~RealFft() {
  std::lock_guard<std::mutex> lock(plannerMutex());
  // Either plan can be null after a failed construction, so each is tested. The arrays go last, as
  // the plans refer to them.
  if (forward_) fftwf_destroy_plan(static_cast<fftwf_plan>(forward_));
  if (inverse_) fftwf_destroy_plan(static_cast<fftwf_plan>(inverse_));
  fftwf_free(real_);
  fftwf_free(spectrum_);
}

// The plan keeps the array addresses from construction, so real_ and spectrum_ must not be
// reallocated during the object's life. No lock is needed, as FFTW allows concurrent execution,
// but two threads must not transform on one object, since they would share its arrays.
void RealFft::forward() { fftwf_execute(static_cast<fftwf_plan>(forward_)); }

// Needs spectrum_ filled afresh each time, because the previous run may have left anything in it.
void RealFft::inverse() { fftwf_execute(static_cast<fftwf_plan>(inverse_)); }

// The input is copied whole before the first output is written, so in may share memory with re or
// im. With n = 4 and in = 1, 0, 0, 0, bins 0 to 2 each come out as re = 1, im = 0.
void RealFft::forward(const float* in, float* re, float* im) {
  for (int i = 0; i < n_; ++i) real_[i] = in[i];
  forward();
  for (int k = 0; k <= n_ / 2; ++k) {
    re[k] = spectrum_[2 * k];
    im[k] = spectrum_[2 * k + 1];
  }
}

// Leaves re and im as they were, unless out overlaps them, since FFTW overwrites just the copy in
// spectrum_. No scaling is applied: with n = 4, re = 1, 1, 1 and im = 0, out is 4, 0, 0, 0, so the
// caller divides by n to get the signal back.
void RealFft::inverse(const float* re, const float* im, float* out) {
  for (int k = 0; k <= n_ / 2; ++k) {
    spectrum_[2 * k] = re[k];
    spectrum_[2 * k + 1] = im[k];
  }
  // After the loop, which has just copied im[0] and im[n/2] here. A real signal has no imaginary
  // part at DC or Nyquist. For n = 1024 these are floats 1 and 1025, the second belonging to bin
  // 512.
  spectrum_[1] = 0.0f;
  spectrum_[n_ + 1] = 0.0f;
  inverse();
  for (int i = 0; i < n_; ++i) out[i] = real_[i];
}

}  // namespace scrambler
