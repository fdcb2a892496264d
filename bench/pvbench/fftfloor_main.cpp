// The floor of a phase vocoder's cost: only the FFTs of its frames, through FFTW.
//   krv_fftfloor SIZE FRAMES [REPEATS]
// Times FRAMES forward real transforms and FRAMES inverse ones of SIZE points in single precision
// (plans measured beforehand, not timed) and prints the median CPU seconds of REPEATS rounds.
#include <fftw3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: krv_fftfloor SIZE FRAMES [REPEATS]\n");
        return 2;
    }
    const int size = std::atoi(argv[1]);
    const long frames = std::atol(argv[2]);
    const int repeats = argc == 4 ? std::atoi(argv[3]) : 5;
    if (size < 16 || frames < 1 || repeats < 1) {
        std::fprintf(stderr, "krv_fftfloor: SIZE >= 16, FRAMES >= 1, REPEATS >= 1\n");
        return 2;
    }

    float* time = fftwf_alloc_real(static_cast<std::size_t>(size));
    fftwf_complex* freq = fftwf_alloc_complex(static_cast<std::size_t>(size / 2 + 1));
    fftwf_plan forward = fftwf_plan_dft_r2c_1d(size, time, freq, FFTW_MEASURE);
    fftwf_plan inverse = fftwf_plan_dft_c2r_1d(size, freq, time, FFTW_MEASURE);
    for (int i = 0; i < size; ++i) time[i] = static_cast<float>((i * 7919) % 1000) * 1e-3f - 0.5f;

    std::vector<double> rounds;
    for (int r = 0; r < repeats; ++r) {
        const std::clock_t start = std::clock();
        for (long f = 0; f < frames; ++f) {
            fftwf_execute(forward);
            fftwf_execute(inverse);
            // keep the numbers bounded: the inverse is unscaled
            time[f % size] *= 1.0f / static_cast<float>(size);
        }
        rounds.push_back(static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC);
    }
    std::sort(rounds.begin(), rounds.end());
    std::printf("seconds=%.4f\n", rounds[rounds.size() / 2]);

    fftwf_destroy_plan(forward);
    fftwf_destroy_plan(inverse);
    fftwf_free(time);
    fftwf_free(freq);
    return 0;
}
