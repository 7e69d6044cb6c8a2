#include "kernels/engine/auto.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <system_error>
#include <thread>

#include "kernels/engine/arima.hpp"
#include "kernels/engine/holt_winters.hpp"
#include "kernels/engine/theta.hpp"

namespace velora::engine {

AutoModel::AutoModel(long min_training, int season) : min_training_(min_training), season_req_(std::max(season, 0)) {
    // with the engine's choice of size, a season given waits for three of its seasons
    set_training(min_training > 0 ? std::max<long>(min_training, 8) : min_training,
                 std::size_t(std::max<long>(32, season_req_ >= 2 ? 3L * season_req_ : 0L)));
}

namespace {
std::unique_ptr<OnlineModel> make_member(int which, long n, int season) {
    // Without a season given, Holt-Winters looks for seasons up to 52 (one state per phase).
    switch (which) {
        case 0:
            if (season >= 2) return std::unique_ptr<OnlineModel>(new HoltWinters(n, season, false, season, false));
            return std::unique_ptr<OnlineModel>(new HoltWinters(n, 0, season == 0, 52, false));
        case 1:
            return std::unique_ptr<OnlineModel>(new Arima(n, 0, 3, -1, 0, 3, false, false, season));
        default:
            return std::unique_ptr<OnlineModel>(new Theta(n, season));
    }
}
// Runs work(0) .. work(k - 1): at once, work(0) on the calling thread and the others on threads
// of their own (on the calling thread too when no thread can be started), or one after the
// other on the calling thread when `threads` is false.
template <class Work> void run_tasks(int k, bool threads, Work&& work) {
    std::vector<std::thread> pool;
    std::vector<std::exception_ptr> err(static_cast<std::size_t>(k));
    auto guarded = [&](int c) {
        try {
            work(c);
        } catch (...) {
            err[std::size_t(c)] = std::current_exception();
        }
    };
    for (int c = 1; c < k; ++c) {
        if (!threads) {
            guarded(c);
            continue;
        }
        try {
            pool.emplace_back(guarded, c);
        } catch (const std::system_error&) {
            guarded(c);  // no thread to be had: run it here
        }
    }
    guarded(0);
    for (auto& t : pool) t.join();
    for (auto& e : err)
        if (e) std::rethrow_exception(e);
}

// Series shorter than this fit their members one after the other: their fits take a few
// milliseconds, and on a loaded machine threads made them slower (a third of M1's and the tourism
// competition's series of 16 to 99 values: 4-6 s one after the other, 7-10 s on threads).
constexpr std::size_t kThreadedFrom = 100;
}  // namespace

bool AutoModel::fit(const std::vector<double>& y, bool warm) {
    const std::size_t n = y.size();
    if (n < 8) return false;
    const bool threads = n >= kThreadedFrom;
    if (warm) {
        const int k = int(members_.size());
        std::vector<char> ok(std::size_t(std::max(k, 1)), 0);
        run_tasks(k, threads, [&](int c) { ok[std::size_t(c)] = members_[std::size_t(c)]->refit_on(y, true); });
        if (std::find(ok.begin(), ok.end(), char(1)) == ok.end()) return false;
        last_fit_pred_ = combine(0);
        return true;
    }
    std::unique_ptr<OnlineModel> fitted[3];
    run_tasks(3, threads, [&](int c) {
        auto m = make_member(c, long(n), season_req_);
        m->set_refits(false);  // the automatic model refits them together
        for (std::size_t i = 0; i < n; ++i) m->update(double(i), y[i]);
        fitted[c] = std::move(m);
    });
    std::vector<std::unique_ptr<OnlineModel>> members;
    for (auto& m : fitted)
        if (m && m->initialized()) members.push_back(std::move(m));
    if (members.empty()) return false;
    members_ = std::move(members);
    last_fit_pred_ = combine(0);
    return true;
}

double AutoModel::combine(long h) const {
    std::vector<double> f;
    for (const auto& m : members_) {
        const double v = m->forecast_steps(h);
        if (std::isfinite(v)) f.push_back(v);
    }
    if (f.empty()) return std::numeric_limits<double>::quiet_NaN();
    std::sort(f.begin(), f.end());
    const std::size_t k = f.size();
    return k % 2 ? f[k / 2] : 0.5 * (f[k / 2 - 1] + f[k / 2]);
}

double AutoModel::absorb(double y) {
    const double pred = combine(1);
    for (auto& m : members_) m->update(m->last_time() + 1.0, y);
    return pred;
}

std::vector<double> AutoModel::predict_path(std::size_t h) const {
    std::vector<double> out(h);
    for (std::size_t k = 1; k <= h; ++k) out[k - 1] = combine(long(k));
    return out;
}

void AutoModel::save_config(Writer& w) const {
    w.put(double(min_training_), season_req_);
}
void AutoModel::load_config(Reader& r, int version) {
    min_training_ = long(r.integer());
    season_req_ = version >= 3 ? r.int32(0, 1e7) : 0;
}
void AutoModel::save_fit(Writer& w) const {
    w.put(double(members_.size()));
    for (const auto& m : members_) w.put(m->save());
}
void AutoModel::load_fit(Reader& r, int version) {
    // Version 1 kept the one chosen model.
    const std::size_t k = version == 1 ? 1 : std::size_t(r.integer(1, 3));
    members_.clear();
    for (std::size_t i = 0; i < k; ++i) {
        auto v = r.vec();
        // a member is a fitted one of the member models, never another automatic model (which a
        // corrupt state could nest without end)
        check_state(v.size() >= 3 && v[2] != double(int(ModelKind::Auto)));
        auto m = OnlineModel::load(v.data(), v.size());
        check_state(m->initialized());
        members_.push_back(std::move(m));
    }
}

}  // namespace velora::engine
