/*
 * Inverts, factors and takes log-determinants and smallest eigenvalues of raw n x n buffers
 * through Eigen, and keeps track of floating-point exceptions around that work. The watch clears
 * the flags when built, and its check only reads them, so they stay up between elementwise steps.
 * Each matrix routine opens a shield first, which saves and clears the flags and puts the saved
 * ones back on every return path. Its own failures therefore reach the caller only through the
 * returned value.
 */
#include "kernels/anomaly/dense.hpp"

#include <cfenv>
#include <cmath>
#include <limits>

namespace velora::anomaly {

namespace {

constexpr int kAllFe = FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW | FE_INVALID;

int to_flags(int fe) {
    int f = 0;
    if (fe & FE_DIVBYZERO) f |= fp_divide;
    if (fe & FE_OVERFLOW) f |= fp_over;
    if (fe & FE_UNDERFLOW) f |= fp_under;
    if (fe & FE_INVALID) f |= fp_invalid;
    return f;
}

// Saved flag state of the enclosing elementwise code while a shield is up.
thread_local std::fexcept_t g_saved[8];
// Index of the next free slot in g_saved. The mask with 7 allows eight nested shields per thread
// before a slot is reused.
thread_local int g_depth = 0;

}  // namespace

const char* linalg_message(Status s) {
    switch (s) {
        case Status::singular:
            return "Singular matrix";
        case Status::not_pos_def:
            return "Matrix is not positive definite";
        case Status::eig_nonfinite:
            return "Array must not contain infs or NaNs";
        case Status::eig_noconv:
            return "Eigenvalues did not converge";
        default:
            return "";
    }
}

FpWatch::FpWatch(int raise_mask) : raise_mask_(raise_mask) {
    std::feclearexcept(kAllFe);
}

// Testing does not clear the hardware flags, so one call covers all elementwise work since the
// watch was built. Conditions outside the mask still go into seen_.
bool FpWatch::check() {
    const int f = to_flags(std::fetestexcept(kAllFe));
    seen_ |= f;
    if (f & raise_mask_) {
        raised_ = f & raise_mask_;
        return true;
    }
    return false;
}

FpWatch::Shield::Shield(FpWatch& w) : w_(w) {
    // Nested shields only ever happen in our own code; keep a small stack.
    std::fegetexceptflag(&g_saved[g_depth & 7], kAllFe);
    ++g_depth;
    // Starting from clear flags lets invalid() speak only of work done under this shield.
    std::feclearexcept(kAllFe);
}

bool FpWatch::Shield::invalid() const {
    return std::fetestexcept(FE_INVALID) != 0;
}

FpWatch::Shield::~Shield() {
    --g_depth;
    std::fesetexceptflag(&g_saved[g_depth & 7], kAllFe);
    (void)w_;
}

Status inv(const double* A, int n, double* out, FpWatch& fp) {
    FpWatch::Shield shield(fp);
    if (n == 0) return Status::ok;
    // The pivot search compares every candidate, and a NaN makes that comparison
    // an invalid operation, which numpy reports as a singular matrix.
    if (CMapM(A, n, n).hasNaN()) return Status::singular;
    // The factorization does not report singularity itself, so the diagonal of U is searched for
    // an exact zero.
    Eigen::PartialPivLU<Mat> lu(CMapM(A, n, n));
    const auto& f = lu.matrixLU();
    for (int i = 0; i < n; ++i)
        if (f(i, i) == 0.0) return Status::singular;
    MapM(out, n, n) = lu.inverse();
    // numpy treats an invalid operation inside the solve as a singular matrix.
    if (shield.invalid()) return Status::singular;
    return Status::ok;
}

Status cholesky(const double* A, int n, double* L, FpWatch& fp) {
    FpWatch::Shield shield(fp);
    if (n == 0) return Status::ok;
    Eigen::LLT<Mat, Eigen::Lower> llt(CMapM(A, n, n));
    if (llt.info() != Eigen::Success) return Status::not_pos_def;
    MapM out(L, n, n);
    out = llt.matrixL();
    // LAPACK also stops at a NaN pivot, which Eigen lets through.
    for (int i = 0; i < n; ++i)
        if (!(out(i, i) > 0.0)) return Status::not_pos_def;
    if (shield.invalid()) return Status::not_pos_def;
    return Status::ok;
}

double fast_logdet(const double* A, int n, FpWatch& fp) {
    FpWatch::Shield shield(fp);
    if (n == 0) return 0.0;
    Eigen::PartialPivLU<Mat> lu(CMapM(A, n, n));
    const auto& f = lu.matrixLU();
    // det A is the permutation's sign times the product of U's diagonal; summing logs keeps that
    // product from overflowing. With an even permutation and diagonal -2, -3 the sign flips twice
    // to +1 and ld is log 6.
    double sign = lu.permutationP().determinant();
    double ld = 0.0;
    for (int i = 0; i < n; ++i) {
        const double u = f(i, i);
        if (std::isnan(u)) return -std::numeric_limits<double>::infinity();
        if (u == 0.0) return -std::numeric_limits<double>::infinity();
        if (u < 0) sign = -sign;
        ld += std::log(std::fabs(u));
    }
    if (!(sign > 0)) return -std::numeric_limits<double>::infinity();
    return ld;
}

Status min_eigenvalue(const double* A, int n, double& re, double& im, FpWatch& fp) {
    FpWatch::Shield shield(fp);
    CMapM a(A, n, n);
    if (!a.allFinite()) return Status::eig_nonfinite;
    re = std::numeric_limits<double>::infinity();
    im = 0.0;
    if (n == 0) return Status::ok;
    // Only an exactly symmetric matrix takes this branch; its eigenvalues are real, so im stays 0.
    if (a == a.transpose()) {
        Eigen::SelfAdjointEigenSolver<Mat> es(a, Eigen::EigenvaluesOnly);
        if (es.info() != Eigen::Success) return Status::eig_noconv;
        re = es.eigenvalues().minCoeff();
        return Status::ok;
    }
    Eigen::EigenSolver<Eigen::MatrixXd> es(a, false);
    if (es.info() != Eigen::Success) return Status::eig_noconv;
    const auto& ev = es.eigenvalues();
    re = ev(0).real();
    im = ev(0).imag();
    for (int i = 1; i < n; ++i) {
        const double r = ev(i).real(), m = ev(i).imag();
        // Of a conjugate pair the negative imaginary part wins: 1+2i and 1-2i give im = -2.
        if (r < re || (r == re && m < im)) {
            re = r;
            im = m;
        }
    }
    return Status::ok;
}

}  // namespace velora::anomaly
