#include "kernels/engine/season.hpp"

#include <algorithm>
#include <cmath>

#include "kernels/engine/numeric.hpp"

namespace velora::engine {

namespace {

// Removes the least-squares line.
void detrend(std::vector<double>& y) {
    const std::size_t n = y.size();
    double mt = (n - 1) / 2.0, my = 0;
    for (double v : y) my += v;
    my /= n;
    double sxy = 0, sxx = 0;
    for (std::size_t i = 0; i < n; ++i) {
        sxy += (i - mt) * (y[i] - my);
        sxx += (i - mt) * (i - mt);
    }
    double b = sxx > 0 ? sxy / sxx : 0;
    for (std::size_t i = 0; i < n; ++i) y[i] -= my + b * (i - mt);
}

void remove_phase_means(std::vector<double>& y, int m) {
    std::vector<double> s(m, 0.0), c(m, 0.0);
    for (std::size_t i = 0; i < y.size(); ++i) {
        s[i % m] += y[i];
        c[i % m] += 1;
    }
    for (std::size_t i = 0; i < y.size(); ++i) y[i] -= s[i % m] / c[i % m];
}

}  // namespace

std::vector<int> season_lengths(const double* x, std::size_t n, int max_num_seasons, double sub_season_percent_delta,
                                int max_season) {
    std::vector<int> found;
    std::vector<double> y;
    y.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        if (std::isfinite(x[i])) y.push_back(x[i]);
    if (max_num_seasons <= 0 || y.size() < 8) return found;
    detrend(y);
    const std::size_t N = y.size();
    std::size_t max_lag = N / 2;
    if (max_season > 0) max_lag = std::min<std::size_t>(max_lag, std::size_t(max_season));
    if (max_lag < 2) return found;
    // Peaks must stand out of white noise over all lags searched (the largest of max_lag
    // noise autocorrelations stays below sqrt(2 ln max_lag) standard errors) and be of a useful size.
    const double thresh = std::max(0.1, std::sqrt(2.0 * std::log(double(max_lag)) + 1.0) / std::sqrt(double(N)));
    const double delta = std::max(0.0, sub_season_percent_delta) / 100.0;
    for (int round = 0; round < max_num_seasons; ++round) {
        std::vector<double> r = autocorrelation(y.data(), N, max_lag + 1);
        struct Peak {
            std::size_t lag;
            double r;
        };
        std::vector<Peak> peaks;
        for (std::size_t k = 2; k <= max_lag; ++k) {
            if (k + 1 >= r.size()) break;
            if (r[k] > r[k - 1] && r[k] >= r[k + 1] && r[k] > thresh) {
                bool near_found = false;
                for (int f : found)
                    if (std::labs(long(k) - f) <= 1) near_found = true;
                if (!near_found) peaks.push_back({k, r[k]});
            }
        }
        if (peaks.empty()) break;
        double best = 0;
        for (const auto& p : peaks) best = std::max(best, p.r);
        std::size_t lag = 0;
        for (const auto& p : peaks)
            if (p.r >= best * (1.0 - delta) - 1e-12) {
                lag = p.lag;
                break;
            }
        // A shorter season that divides the chosen one comes first (a day inside a week):
        // the longer one is found in a later round, once the shorter is removed.
        for (const auto& p : peaks) {
            if (p.lag >= lag) break;
            const std::size_t rem = lag % p.lag;
            if (rem <= 1 || p.lag - rem <= 1) {
                lag = p.lag;
                break;
            }
        }
        found.push_back(int(lag));
        remove_phase_means(y, int(lag));
    }
    return found;
}

}  // namespace velora::engine
