/*
 * Turns the engine's building blocks into a run of doubles and back. Each put function appends its
 * values to a Writer, and its get partner reads them from a Reader in the same order; no field is
 * tagged, so a change on one side must be made on the other. Sizes and whole numbers are checked
 * as they are read, and a failed check throws.
 */
#include "kernels/engine/serialize.hpp"

namespace velora::engine {

void put_arma(Writer& w, const ArmaModel& m, const ArmaState& s) {
    w.put(m.mu, m.phi, m.theta, m.sigma2, m.aic, s.w, s.e);
}
void get_arma(Reader& r, ArmaModel& m, ArmaState& s) {
    m.mu = r.get();
    m.phi = r.vec();
    m.theta = r.vec();
    r.read(m.sigma2, m.aic);
    s.w = r.vec();
    s.e = r.vec();
    check_state(s.w.size() == m.phi.size() && s.e.size() == m.theta.size());
}

void put_smoothing(Writer& w, const SmoothingConfig& sp, const SmoothingParams& p, const SmoothingState& s) {
    w.put(sp.season, sp.trend, sp.damped, sp.multiplicative);
    w.put(p.alpha, p.beta, p.gamma, p.phi);
    w.put(s.level, s.trend, s.season, double(s.slot));
}
void get_smoothing(Reader& r, SmoothingConfig& sp, SmoothingParams& p, SmoothingState& s) {
    sp.season = r.int32(0);
    sp.trend = r.flag();
    sp.damped = r.flag();
    sp.multiplicative = r.flag();
    r.read(p.alpha, p.beta, p.gamma, p.phi, s.level, s.trend);
    s.season = r.vec();
    s.slot = std::size_t(r.integer(0));
    // Without a season the slot goes unused; with one, smoothing_update indexes season[slot]
    // directly, so the slot must lie inside the vector.
    check_state(sp.season < 2 || (s.season.size() == std::size_t(sp.season) && s.slot < s.season.size()));
}

void put_linear(Writer& w, const LinearSSM& m, const std::vector<double>& x) {
    const LinearConfig& s = m.cfg();
    const LinearParams& p = m.params();
    w.put(s.trend, s.damped, double(s.seasons.size()));
    for (const auto& b : s.seasons) w.put(b.period, b.harmonics);
    w.put(s.p, s.q, s.box_cox);
    w.put(p.lambda, p.alpha, p.beta, p.phi, p.gamma, p.ar, p.ma);
    w.put(x);
}
void get_linear(Reader& r, LinearSSM& m, std::vector<double>& x) {
    LinearConfig s;
    LinearParams p;
    s.trend = r.flag();
    s.damped = r.flag();
    const int k = r.int32(0, 16);
    for (int i = 0; i < k; ++i) {
        SeasonBlock b;
        b.period = r.int32(2, 1e7);
        b.harmonics = r.int32(0, 1e6);
        // With no harmonics each phase takes one state, so the period itself sets the size of the
        // state.
        check_state(b.harmonics != 0 || b.period <= 100000);
        s.seasons.push_back(b);
    }
    s.p = r.int32(0, 1000);
    s.q = r.int32(0, 1000);
    s.box_cox = r.flag();
    r.read(p.lambda, p.alpha, p.beta, p.phi);
    p.gamma = r.vec();
    p.ar = r.vec();
    p.ma = r.vec();
    x = r.vec();
    std::size_t ng = 0;
    for (const auto& b : s.seasons) ng += b.harmonics > 0 ? 2 : 1;
    // The LinearSSM constructor pads or cuts these vectors to the configuration, which would hide
    // a mismatch, so the lengths are compared before it runs.
    check_state(p.gamma.size() == ng && p.ar.size() == std::size_t(s.p) && p.ma.size() == std::size_t(s.q));
    m = LinearSSM(s, p);
    check_state(x.size() == m.size());
}

void put_ets(Writer& w, const EtsModel& m, const std::vector<double>& x) {
    const EtsConfig& s = m.cfg();
    const EtsParams& p = m.params();
    w.put(s.trend, s.damped, s.season, s.mult_error);
    w.put(p.alpha, p.beta, p.gamma, p.phi);
    w.put(x);
}
void get_ets(Reader& r, EtsModel& m, std::vector<double>& x) {
    EtsConfig s;
    EtsParams p;
    s.trend = r.flag();
    s.damped = r.flag();
    s.season = r.int32(2, 100000);
    s.mult_error = r.flag();
    r.read(p.alpha, p.beta, p.gamma, p.phi);
    x = r.vec();
    // Built first because x is measured against the size the model works out from its
    // configuration.
    m = EtsModel(s, p);
    check_state(x.size() == m.size());
}

}  // namespace velora::engine
