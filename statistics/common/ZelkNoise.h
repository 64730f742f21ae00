// The noise of one recording: how far its first 100 ms stray from their own
// running mean (a window of 1 ms either side), as a standard deviation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// `wav`: a whole RIFF WAVE file. Its "fmt " and "data" chunks are found wherever
// they lie; the data are believed only as far as the file goes. Samples are read
// at their own scale and measured in units of a 16-bit sample, so one tone gives
// one figure in every format: PCM of 8 bits (unsigned), 16, 24 or 32 bits
// (signed), and floats of 32 or 64 bits (full scale 1), plain or in the
// extensible form. False when the file is no such file or holds no sample of the
// first 100 ms; `why` (when given) then says what was not read.
bool ZelkNoise_measureWav(const uint8_t* wav, size_t size, double* outAvg, double* outStdev,
                          std::string* why = nullptr);
