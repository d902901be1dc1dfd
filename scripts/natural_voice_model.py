"""The natural voice: a causal source-filter conversion written as a TorchScript model.

Each 40 ms chunk of 16 kHz speech is analysed in 40 ms Hann frames every 10 ms.
A frame's log spectrum splits into a smooth envelope (low-quefrency cepstrum)
and the fine structure of the source (the harmonics). The fine structure is
moved up or down the frequency axis by the pitch ratio, with phase-vocoder
phases so the harmonics stay coherent from frame to frame. The ratio maps the
speaker's running pitch (a decaying mean of the log pitch of the voiced frames
so far, about 3 s long, found by autocorrelation) onto the target's register,
so every speaker comes out at the target's pitch with their own intonation;
until the speaker's pitch is known the row's own ratio holds, and the mapped
one takes over as voiced frames come in. The envelope is
warped by the formant factor, tilted, and moved towards the target speaker's
long-term envelope. The speaker's own long-term envelope is the mean of the
envelopes of the last 100 model frames (2 s), read through the attention mask
that the caller hands in, so nothing past the chunk is ever looked at.

Voice row layout (2048 floats; the rest are zero):
  [0] pitch ratio   [1] formant warp   [2] spectral tilt, dB per octave about 1 kHz
  [3] strength of the move towards the target envelope (0..1)
  [4] the target's pitch register in Hz (0: keep the ratio in [0] throughout)
  [16:48] the target's long-term log envelope as 32 real-cepstrum coefficients
"""
import math
from typing import Final, Tuple

import torch

RATE = 16000
CHUNK = 640          # samples per call (40 ms)
MODEL_FRAME = 320    # samples per model frame, the unit of the position tables
FRAMES = CHUNK // MODEL_FRAME
HOP = 160            # analysis hop (10 ms)
WINDOW = 640         # analysis window (40 ms)
FFT = 1024
BINS = FFT // 2 + 1
HISTORY = 100        # model frames of envelope history
CEPSTRUM = 32        # cepstral coefficients kept for the envelope
LIFTER = 26          # envelope cut-off: 1.6 ms, below the period of any voice up to 600 Hz
HOPS = CHUNK // HOP
TAIL = WINDOW - HOP  # samples carried between calls, on the input and the output side
VOICE_SIZE = 2048

# name, shape of each state tensor, in the order forward() takes and returns them
STATES = [
    ("input_history", [TAIL]),
    ("overlap", [TAIL]),
    ("analysis_phase", [BINS]),
    ("synthesis_phase", [BINS]),
    ("envelope_history", [HISTORY, CEPSTRUM]),
    ("pitch_track", [2]),
]

LOWEST_F0 = 60.0     # Hz; the pitch search's range
HIGHEST_F0 = 400.0
VOICED = 0.6         # normalised autocorrelation peak of a voiced frame
QUIET = 1e-5         # mean power below which a frame is not looked at
PITCH_DECAY = 0.997  # per voiced frame: the running pitch spans about 3 s of voicing
PITCH_PRIOR = 10.0   # voiced frames' worth of weight that the row's own ratio keeps


def _interpolate(values: torch.Tensor, position: torch.Tensor) -> torch.Tensor:
    """values[..., position] with linear interpolation along the last axis."""
    last = values.shape[-1] - 1
    p = position.clamp(0.0, float(last))
    low = p.floor().clamp(max=float(last - 1))
    frac = p - low
    i = low.long()
    return values.index_select(-1, i) * (1.0 - frac) + values.index_select(-1, i + 1) * frac


class NaturalVoice(torch.nn.Module):
    VOICE_SIZE: Final[int] = VOICE_SIZE
    CEPSTRUM: Final[int] = CEPSTRUM
    CHUNK: Final[int] = CHUNK
    WINDOW: Final[int] = WINDOW
    HOP: Final[int] = HOP
    FFT: Final[int] = FFT
    FRAMES: Final[int] = FRAMES
    HOPS: Final[int] = HOPS
    HISTORY: Final[int] = HISTORY
    BINS: Final[int] = BINS
    TAIL: Final[int] = TAIL
    RATE_HZ: Final[float] = float(RATE)
    SHORTEST_LAG: Final[int] = int(RATE / HIGHEST_F0)
    LONGEST_LAG: Final[int] = int(math.ceil(RATE / LOWEST_F0))
    VOICED: Final[float] = VOICED
    QUIET: Final[float] = QUIET
    PITCH_DECAY: Final[float] = PITCH_DECAY
    PITCH_PRIOR: Final[float] = PITCH_PRIOR

    def __init__(self, half: bool):
        super().__init__()
        window = torch.hann_window(self.WINDOW, periodic=True, dtype=torch.float64)
        lifter = torch.zeros(self.FFT, dtype=torch.float64)
        lifter[0] = 1.0
        lifter[1:LIFTER] = 2.0          # fold the negative quefrencies onto the positive ones
        lifter[LIFTER] = 1.0
        bins = torch.arange(self.BINS, dtype=torch.float64)
        hz = bins * RATE / self.FFT
        octaves = torch.log2(hz.clamp(min=62.5) / 1000.0)
        # A Hann window at a quarter-window hop sums to 1.5 in power.
        self.half = half
        self.register_buffer("window", self._precision(window))
        self.register_buffer("lifter", self._precision(lifter))
        self.register_buffer("bin_omega", self._precision(2.0 * math.pi * bins / self.FFT))
        self.register_buffer("bin_index", bins.float())
        self.register_buffer("octaves", self._precision(octaves))
        # The window's own autocorrelation, which a frame's is divided by.
        window_power = torch.fft.rfft(window, n=self.FFT).abs().pow(2)
        window_correlation = torch.fft.irfft(window_power, n=self.FFT)[:self.LONGEST_LAG + 1]
        self.register_buffer("window_correlation", self._precision(window_correlation / window_correlation[0]))
        lags = torch.arange(self.LONGEST_LAG + 1)
        self.register_buffer("lag_allowed", (lags >= self.SHORTEST_LAG).float())
        self.register_buffer("lags", lags.float())

    def _precision(self, t: torch.Tensor) -> torch.Tensor:
        # The half-precision package keeps its constants at half precision.
        return t.half().float() if self.half else t.float()

    def forward(self, audio: torch.Tensor, voice: torch.Tensor, rope_cos: torch.Tensor,
                rope_sin: torch.Tensor, attn_bias: torch.Tensor, prosody: torch.Tensor,
                input_history: torch.Tensor, overlap: torch.Tensor, analysis_phase: torch.Tensor,
                synthesis_phase: torch.Tensor, envelope_history: torch.Tensor, pitch_track: torch.Tensor
                ) -> Tuple[torch.Tensor, torch.Tensor, torch.Tensor, torch.Tensor, torch.Tensor, torch.Tensor,
                           torch.Tensor]:
        row = voice.reshape(self.VOICE_SIZE)
        if self.half:
            row = row.half().float()
        warp = row[1].clamp(0.7, 1.4)
        tilt_db = row[2]
        strength = row[3].clamp(0.0, 1.0)
        target_cepstrum = row[16:16 + self.CEPSTRUM]
        energy = prosody[0, 1].clamp(0.0, 4.0)

        # Analysis: four 40 ms frames ending at 10 ms steps through the chunk.
        x = torch.cat([input_history, audio.reshape(self.CHUNK)])
        frames = x.unfold(0, self.WINDOW, self.HOP) * self.window
        spectrum = torch.fft.rfft(frames, n=self.FFT)
        magnitude = spectrum.abs() + 1e-7
        phase = torch.angle(spectrum)
        log_magnitude = torch.log(magnitude)
        cepstrum = torch.fft.irfft(log_magnitude, n=self.FFT)
        envelope = torch.fft.rfft(cepstrum * self.lifter, n=self.FFT).real
        fine = log_magnitude - envelope

        # Pitch: the speaker's running register, mapped onto the target's.
        track, half_spacing = self._track_pitch(magnitude, pitch_track)
        register = row[4]
        ratio = torch.log(row[0].clamp(min=1e-3))
        if bool(register > 0.0):
            mapped = torch.log(register) - track[0] / track[1].clamp(min=1e-6)
            ratio = (track[1] * mapped + self.PITCH_PRIOR * ratio) / (track[1] + self.PITCH_PRIOR)
        pitch = (torch.exp(ratio) * prosody[0, 0]).clamp(0.5, 2.0)

        # The speaker's long-term envelope: mean cepstrum over the valid history.
        current = cepstrum[:, :self.CEPSTRUM].reshape(self.FRAMES, self.HOPS // self.FRAMES, self.CEPSTRUM).mean(1)
        history = torch.cat([envelope_history, current])[-self.HISTORY:]
        weights = torch.softmax(attn_bias, dim=-1)
        long_term = (weights @ history).repeat_interleave(self.HOPS // self.FRAMES, dim=0)
        long_term_envelope = self._envelope(long_term)
        target_envelope = self._envelope(target_cepstrum.unsqueeze(0))

        # Formant warp: the envelope at bin k comes from bin k / warp.
        warped_position = self.bin_index / warp
        new_envelope = (_interpolate(envelope, warped_position)
                        - strength * _interpolate(long_term_envelope, warped_position)
                        + strength * target_envelope
                        + tilt_db * (math.log(10.0) / 20.0) * self.octaves)

        # Pitch: each spectral peak of the source, with the bins around it, moves
        # rigidly to the peak's frequency times the pitch ratio (so the lobes keep
        # their shape), and its phase advances at the new frequency.
        previous = torch.cat([analysis_phase.unsqueeze(0), phase[:-1]])
        deviation = phase - previous - self.bin_omega * self.HOP
        deviation = deviation - 2.0 * math.pi * torch.round(deviation / (2.0 * math.pi))
        instantaneous = self.bin_omega + deviation / self.HOP
        synthesis = synthesis_phase
        new_phase = []
        new_log_magnitude = []
        for i in range(self.HOPS):
            peak, source_bin, output_peak = self._peak_regions(magnitude[i], pitch)
            # Above a ratio of about 1.6 a moved harmonic's region would reach
            # its neighbours in the source; only its own lobe is copied.
            own = (self.bin_index - output_peak.float()).abs() <= half_spacing[i]
            valid = ((source_bin >= 0) & (source_bin < self.BINS) & own).float()
            b = source_bin.clamp(0, self.BINS - 1)
            peak_phase = synthesis.index_select(0, output_peak) \
                + instantaneous[i].index_select(0, peak) * pitch * self.HOP
            rotation = peak_phase - phase[i].index_select(0, peak)
            synthesis = phase[i].index_select(0, b) + rotation
            synthesis = synthesis - 2.0 * math.pi * torch.floor(synthesis / (2.0 * math.pi))
            new_phase.append(synthesis)
            new_log_magnitude.append(fine[i].index_select(0, b) + new_envelope[i] + torch.log(valid + 1e-30))
        new_magnitude = torch.exp(torch.stack(new_log_magnitude))
        new_phase_frames = torch.stack(new_phase)

        # Keep each frame's energy, scaled by the energy rate.
        gain = torch.sqrt((magnitude * magnitude).sum(1, keepdim=True)
                          / ((new_magnitude * new_magnitude).sum(1, keepdim=True) + 1e-12)) * energy
        new_spectrum = torch.polar(new_magnitude * gain, new_phase_frames)
        out_frames = torch.fft.irfft(new_spectrum, n=self.FFT)[:, :self.WINDOW] * (self.window / 1.5)

        # Overlap-add; the first chunk's worth is complete, the rest carries over.
        accumulated = torch.nn.functional.pad(overlap, (0, self.CHUNK))
        for i in range(self.HOPS):
            accumulated = accumulated + torch.nn.functional.pad(
                out_frames[i], (i * self.HOP, self.TAIL + self.CHUNK - self.WINDOW - i * self.HOP))
        out = accumulated[:self.CHUNK].reshape(1, 1, self.CHUNK)
        if self.half:
            out = out.half()
        return (out, x[self.CHUNK:], accumulated[self.CHUNK:], phase[-1], synthesis, history, track)

    def _track_pitch(self, magnitude: torch.Tensor, track: torch.Tensor) -> Tuple[torch.Tensor, torch.Tensor]:
        """The running (sum of log pitch, weight) after this chunk's frames, and
        each frame's half harmonic spacing in bins (all bins when unvoiced)."""
        power = magnitude * magnitude
        correlation = torch.fft.irfft(power, n=self.FFT)[:, :self.LONGEST_LAG + 1]
        level = correlation[:, :1].clamp(min=1e-12)
        normalised = correlation / level / self.window_correlation.clamp(min=0.05) * self.lag_allowed
        best = normalised.max(1, keepdim=True)[0]
        # The shortest lag near the best peak, so that a period's multiple does
        # not win; then the peak just after it.
        first = torch.argmax((normalised >= 0.9 * best).int(), dim=1, keepdim=True).float()
        near = (self.lags.unsqueeze(0) >= first) & (self.lags.unsqueeze(0) <= first * 1.25 + 2.0)
        peak = torch.argmax(torch.where(near, normalised, torch.full_like(normalised, -1.0)), dim=1, keepdim=True)
        peak = peak.clamp(1, self.LONGEST_LAG - 1)
        # Between lags, by the parabola through the peak and its neighbours,
        # so that the lag does not jump from one whole sample to the next.
        before = normalised.gather(1, peak - 1)
        at = normalised.gather(1, peak)
        after = normalised.gather(1, peak + 1)
        curvature = before - 2.0 * at + after
        offset = torch.where(curvature < -1e-6, 0.5 * (before - after) / curvature.clamp(max=-1e-6),
                             torch.zeros_like(curvature)).clamp(-0.5, 0.5)
        lag = (peak.float() + offset).reshape(-1)
        # How voiced a frame is rises smoothly with its peak and its level, so
        # that a slightly different input never flips the running pitch.
        clarity = ((best.reshape(-1) - self.VOICED) / 0.2 + 0.5).clamp(0.0, 1.0)
        loudness = (torch.log10(level.reshape(-1) / self.WINDOW / self.QUIET) + 0.5).clamp(0.0, 1.0)
        # A poisoned frame counts as unvoiced, so the index arithmetic of the
        # pitch move stays defined; its output is non-finite all the same.
        voiced = torch.nan_to_num(clarity * loudness, nan=0.0)
        log_f0 = torch.nan_to_num(torch.log(self.RATE_HZ / lag.clamp(min=1.0)), nan=0.0)
        total = track[0]
        weight = track[1]
        for i in range(self.HOPS):
            total = total * (1.0 - voiced[i] * (1.0 - self.PITCH_DECAY)) + voiced[i] * log_f0[i]
            weight = weight * (1.0 - voiced[i] * (1.0 - self.PITCH_DECAY)) + voiced[i]
        half_spacing = torch.where(voiced > 0.5, 0.5 * self.FFT / lag.clamp(min=1.0),
                                   torch.full_like(lag, float(self.BINS)))
        return torch.stack([total, weight]), half_spacing

    def _peak_regions(self, magnitude: torch.Tensor, pitch: torch.Tensor
                      ) -> Tuple[torch.Tensor, torch.Tensor, torch.Tensor]:
        """For every output bin: the source peak it belongs to, the source bin it
        copies, and the output bin that peak moves to."""
        n = self.BINS
        index = torch.arange(n)
        padded = torch.nn.functional.pad(magnitude, (1, 1))
        is_peak = (magnitude >= padded[:-2]) & (magnitude > padded[2:])
        is_peak[0] = True  # every bin needs a peak to follow, even below the first one
        peaks = index[is_peak]
        moved = torch.round(peaks.float() * pitch).long()
        keep = moved < n
        peaks = peaks[keep]
        moved = moved[keep]
        # Nearest moved peak for every output bin (the later peak wins a collision).
        owner = torch.full([n], -1, dtype=torch.long).scatter(0, moved, torch.arange(peaks.numel()))
        below = torch.cummax(owner, 0)[0]
        marked = torch.where(owner >= 0, owner, torch.full_like(owner, peaks.numel()))
        above = torch.flip(torch.cummin(torch.flip(marked, [0]), 0)[0], [0])
        below_index = below.clamp(min=0)
        above_index = above.clamp(max=peaks.numel() - 1)
        distance_below = (index - moved.index_select(0, below_index)).abs()
        distance_above = (moved.index_select(0, above_index) - index).abs()
        use_above = (below < 0) | ((above < peaks.numel()) & (distance_above < distance_below))
        region = torch.where(use_above, above_index, below_index)
        peak = peaks.index_select(0, region)
        output_peak = moved.index_select(0, region)
        return peak, peak + (index - output_peak), output_peak

    def _envelope(self, coefficients: torch.Tensor) -> torch.Tensor:
        """Log envelope over the bins from the first CEPSTRUM real-cepstrum coefficients."""
        full = torch.nn.functional.pad(coefficients, (0, self.FFT - self.CEPSTRUM))
        return torch.fft.rfft(full * self.lifter, n=self.FFT).real
