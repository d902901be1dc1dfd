#ifndef OMBRELIN_SCRAMBLER_H
#define OMBRELIN_SCRAMBLER_H
/*
 * The real-time voice engine: a procedural interface over one opaque state.
 *
 * Threads: each function may be called only where its line says. "any" means
 * any thread, at any time, also while the IO callbacks run (atomic words).
 *
 *   create                  any; allocates the whole state, locks the FFT planner
 *   destroy                 main, once every IO callback and the worker have
 *                           stopped; frees, locks the FFT planner
 *   set_params              main, at any time
 *   latency_frames          any
 *   capture_input           the input IO thread
 *   enable_output           main, while capture is stopped and before that
 *                           output's IO starts; allocates its resampler
 *   disable_output          main, at any time
 *   render_output           that output's IO thread (one thread per index)
 *   output_glitches         any
 *   output_latency_frames   main, once that output is enabled
 *   fade_out                main, at any time
 *   output_faded            main, at any time
 *   get_meters              main (the meter timer), at any time
 *   get_spectrum            main (the meter timer), at any time
 *   set_conditioning        any
 *   conditioning_gain_db    any
 *   leveler_state           any
 *   condition_recording     any; touches no state; allocates a working copy
 *   set_neural              main, while capture and the neural worker are
 *                           stopped (it resets both exchange rings)
 *   neural_input_available  the neural worker
 *   neural_read_input       the neural worker
 *   neural_write_output     the neural worker
 *   neural_output_queued    any
 *   neural_underrun_frames  any
 *   neural_analyze          the neural worker
 *   set_bandwidth_extension any
 *
 * Only create, destroy, enable_output and condition_recording allocate or
 * lock; every other function is real-time safe. capture_input, render_output
 * and the worker's functions run with flush-to-zero and denormals-are-zero set
 * and give the caller its own floating-point mode back.
 */
#include "CoreAudio/CoreAudioTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The voice record: ten 32-bit fields in this order. */
typedef struct ScramblerParams {
  float pitch;     /* semitones */
  float formant;   /* semitones */
  float scramble;  /* envelope-warp depth (voice scramble x 0.15) */
  float shape0;
  float shape1;
  float shape2;
  float tilt;      /* dB per octave around 1 kHz */
  float flatten;   /* 0..1 */
  float drift;
  int32_t bypass;  /* 0 = disguise, 1 = pass the conditioned voice */
} ScramblerParams;

typedef struct ScramblerState ScramblerState;

/* The spectrum display's bands: equal steps of log frequency, 80 Hz to 8 kHz. */
enum { SCRAMBLER_DISPLAY_BANDS = 32 };

/* Lifecycle. create returns null when the state cannot be allocated, or when
 * at a positive rate the voice cannot be built (it would pass the real voice). */
ScramblerState* scrambler_create(double sample_rate);
void scrambler_destroy(ScramblerState* s);
void scrambler_set_params(ScramblerState* s, const ScramblerParams* p);
int scrambler_latency_frames(ScramblerState* s);

/* Input IO thread. */
void scrambler_capture_input(ScramblerState* s, const AudioBufferList* list);

/* Outputs: index 0 is the Feed device, 1 the hear-yourself monitor. */
void scrambler_enable_output(ScramblerState* s, unsigned index, unsigned ring_frames, double output_rate);
void scrambler_disable_output(ScramblerState* s, unsigned index);
void scrambler_render_output(ScramblerState* s, unsigned index, AudioBufferList* list);
void scrambler_output_glitches(ScramblerState* s, unsigned index, unsigned* overruns, unsigned* dropped_frames,
                               unsigned* underruns, unsigned* silent_frames);
/* How many input-rate frames an output's resampler holds back before its
 * output ring (0 when that output is off or unresampled). */
int scrambler_output_latency_frames(ScramblerState* s, unsigned index);

/* Fades and meters. */
void scrambler_fade_out(ScramblerState* s);
int scrambler_output_faded(ScramblerState* s);
void scrambler_get_meters(ScramblerState* s, float* input_peak, float* output_peak, float* input_pitch_hz,
                          float* output_pitch_hz);
void scrambler_get_spectrum(ScramblerState* s, float bands[SCRAMBLER_DISPLAY_BANDS]);

/* Conditioning. */
void scrambler_set_conditioning(ScramblerState* s, int on);
float scrambler_conditioning_gain_db(ScramblerState* s);
void scrambler_leveler_state(ScramblerState* s, float* input_gain_db, float* input_level_db, float* output_gain_db,
                             float* output_level_db);
void scrambler_condition_recording(float* samples, int count, double sample_rate);

/* Neural exchange. */
void scrambler_set_neural(ScramblerState* s, int on, unsigned prefill_frames);
unsigned scrambler_neural_input_available(ScramblerState* s);
unsigned scrambler_neural_read_input(ScramblerState* s, float* destination, unsigned maximum);
void scrambler_neural_write_output(ScramblerState* s, const float* source, unsigned count);
unsigned scrambler_neural_output_queued(ScramblerState* s);
unsigned scrambler_neural_underrun_frames(ScramblerState* s);
void scrambler_neural_analyze(ScramblerState* s, const float* input_16k, const float* output_16k, int count);
void scrambler_set_bandwidth_extension(ScramblerState* s, int on);

#ifdef __cplusplus
}
#endif
#endif
