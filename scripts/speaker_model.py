"""The speaker model: a fixed speaker embedding of a clip's long-term spectral
envelope, written as a TorchScript model.

A 16 kHz clip is cut into 25 ms Hann frames every 10 ms. Each frame's power
spectrum is summed into 24 mel bands from 250 Hz to 7.6 kHz, the log taken,
and the log bands turned into cepstral coefficients (a DCT-II); coefficients
1 to 16 are kept. The bands are wide enough that no single harmonic decides a
band, so the coefficients follow the vocal tract (formants, tilt) and not the
pitch. Coefficient 0, the frame's level, is left out. Only the frames that
carry speech count: those within 30 dB of the clip's loudest frame, so the
silence that pads a short clip, and the pauses between words, leave the result
alone. The statistics are the mean and the standard deviation of the 16
coefficients over those frames.

The 32 statistics are projected onto the directions that set speakers apart
most against how much one speaker varies (a linear discriminant, measured by
the generator on many synthetic speakers, each reading several sentences at
its own pitch and with the pitch alone moved), scaled so that one speaker's
spread is the same in every direction. Two clips are then as alike as they are
close in that space: the embedding is 192 random Fourier features of a
Gaussian kernel, so the dot product of two unit-length embeddings is about
exp(-d^2 / 2h^2) of their distance d. The width h is set so that a speaker's
own clips, pitch moved or not, stay well above the hide band, while different
speakers fall to near zero; a plain cosine of the projected statistics would
leave unrelated speakers at 0.3 to 0.5, since a dozen directions are too few
for them to be orthogonal. The caller normalises the result to unit length.
"""
import math
from typing import Final

import torch

RATE = 16000
FRAME = 400       # 25 ms
HOP = 160         # 10 ms
FFT = 512
BANDS = 24
COEFFICIENTS = 16   # cepstral coefficients 1..16
STATISTICS = 2 * COEFFICIENTS  # mean and standard deviation per coefficient
DIRECTIONS = 12     # discriminant directions kept
SIZE = 192          # the embedding's length, which the fingerprints assume
LOW_HZ = 250.0
HIGH_HZ = 7600.0
FLOOR = 1e-8        # power floor of a band, and of a frame counted as speech
SPEECH_RANGE = 1e-3  # frames within 30 dB of the loudest one


def mel(hz):
    return 2595.0 * math.log10(1.0 + hz / 700.0)


def mel_filters():
    """Triangular filters, equally spaced on the mel scale, as a [bins, bands] matrix."""
    bins = FFT // 2 + 1
    low, high = mel(LOW_HZ), mel(HIGH_HZ)
    edges = [700.0 * (10 ** ((low + (high - low) * i / (BANDS + 1)) / 2595.0) - 1.0) for i in range(BANDS + 2)]
    filters = torch.zeros(bins, BANDS)
    for b in range(BANDS):
        left, centre, right = edges[b], edges[b + 1], edges[b + 2]
        for k in range(bins):
            hz = k * RATE / FFT
            if left < hz < right:
                filters[k, b] = (hz - left) / (centre - left) if hz <= centre else (right - hz) / (right - centre)
    return filters


class SpeakerStatistics(torch.nn.Module):
    """The uncentred statistics: [1, n] samples to [1, 32] values."""
    FRAME: Final[int] = FRAME
    HOP: Final[int] = HOP
    FFT: Final[int] = FFT
    FLOOR: Final[float] = FLOOR
    SPEECH_RANGE: Final[float] = SPEECH_RANGE

    def __init__(self):
        super().__init__()
        self.register_buffer("filters", mel_filters())
        self.register_buffer("window", torch.hann_window(FRAME, periodic=True))
        k = torch.arange(BANDS, dtype=torch.float64)
        n = torch.arange(1, COEFFICIENTS + 1, dtype=torch.float64)
        dct = torch.cos(math.pi / BANDS * (k.unsqueeze(1) + 0.5) * n.unsqueeze(0))
        self.register_buffer("dct", dct.float())

    def forward(self, wav: torch.Tensor) -> torch.Tensor:
        x = wav.reshape(-1).float()
        frames = x.unfold(0, self.FRAME, self.HOP) * self.window
        power = torch.fft.rfft(frames, n=self.FFT).abs().pow(2)
        cepstra = torch.log(power @ self.filters + self.FLOOR) @ self.dct
        energy = power.sum(1)
        speech = (energy > energy.max() * self.SPEECH_RANGE) & (energy > self.FLOOR)
        weight = speech.float().unsqueeze(1)
        count = weight.sum().clamp(min=1.0)
        mean = (cepstra * weight).sum(0) / count
        spread = (((cepstra - mean) ** 2) * weight).sum(0) / count
        return torch.cat([mean, spread.sqrt()]).unsqueeze(0)


class SpeakerModel(torch.nn.Module):
    half: Final[bool]
    SIZE: Final[int] = SIZE

    def __init__(self, mean, projection, frequencies, phases, half: bool):
        super().__init__()
        self.statistics = SpeakerStatistics()
        self.register_buffer("mean", mean.reshape(1, STATISTICS).float())
        self.register_buffer("projection", projection.reshape(STATISTICS, DIRECTIONS).float())
        self.register_buffer("frequencies", frequencies.reshape(DIRECTIONS, SIZE).float())
        self.register_buffer("phases", phases.reshape(1, SIZE).float())
        self.half = half

    def forward(self, wav: torch.Tensor) -> torch.Tensor:
        position = (self.statistics(wav) - self.mean) @ self.projection
        embedding = torch.cos(position @ self.frequencies + self.phases)
        if self.half:
            return embedding.half()
        return embedding


class SpeakerProbe(torch.nn.Module):
    """A stand-in for tests that shows what the model was fed: value 0 is the
    sum of the samples and value 1 the clip's length times its first sample;
    the rest are zero, and so is everything for a silent clip."""
    SIZE: Final[int] = SIZE

    def forward(self, wav: torch.Tensor) -> torch.Tensor:
        embedding = torch.zeros(1, self.SIZE)
        embedding[0, 0] = wav.sum()
        embedding[0, 1] = wav.size(1) * wav[0, 0]
        return embedding
