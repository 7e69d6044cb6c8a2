/*
 * Checks the dense kernels for inverse, Cholesky factor, log-determinant and smallest eigenvalue,
 * and the floating-point flag watcher they all take. Results are compared with the naive routines
 * of reference.hpp or with small matrices worked by hand. The kernels write into buffers owned by
 * the test and mostly report through a Status, which is asserted before the output is read.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kernels/anomaly/dense.hpp"
#include "reference.hpp"

using namespace velora::anomaly;

TEST(Dense, InverseMatchesGaussJordan) {
    for (int n : {1, 2, 5, 17}) {
        const ref::M a = ref::random_matrix(n, 3 + n);
        ref::M out(n * n);
        FpWatch fp;
        ASSERT_EQ(inv(a.data(), n, out.data(), fp), Status::ok);
        EXPECT_LT(ref::max_abs_diff(out, ref::inverse(a, n)), 1e-9);
    }
}

TEST(Dense, InverseOfSingularMatrixFails) {
    // The second row is twice the first, and elimination gives 2 - 0.5 * 4 = 0 without rounding,
    // so the zero pivot is exact.
    const ref::M a = {1, 2, 2, 4};
    ref::M out(4);
    FpWatch fp;
    EXPECT_EQ(inv(a.data(), 2, out.data(), fp), Status::singular);
    const ref::M z(9, 0.0);
    ref::M out3(9);
    EXPECT_EQ(inv(z.data(), 3, out3.data(), fp), Status::singular);
    EXPECT_STREQ(linalg_message(Status::singular), "Singular matrix");
}

TEST(Dense, InverseOfNonFiniteEntries) {
    const ref::M a = {NAN, 1, 1, 1};
    ref::M out(4);
    FpWatch fp(fp_invalid | fp_divide | fp_over);
    EXPECT_EQ(inv(a.data(), 2, out.data(), fp), Status::singular);
    // The inverse of {x, 1, 1, 1} is {1, -1, -1, x} / (x - 1), which tends to {0, 0, 0, 1} as x
    // grows; the checks below expect that limit.
    const ref::M b = {INFINITY, 1, 1, 1};
    ASSERT_EQ(inv(b.data(), 2, out.data(), fp), Status::ok);
    EXPECT_EQ(out[0], 0.0);
    EXPECT_EQ(out[3], 1.0);
    // linear-algebra flags are not the caller's floating-point errors
    EXPECT_FALSE(fp.check());
}

TEST(Dense, CholeskyReadsLowerTriangle) {
    const int n = 6;
    ref::M a = ref::random_spd(n, 11);
    ref::M full = a;
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j) a[i * n + j] = 1e6;  // upper part is ignored
    ref::M L(n * n);
    FpWatch fp;
    ASSERT_EQ(cholesky(a.data(), n, L.data(), fp), Status::ok);
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j) EXPECT_EQ(L[i * n + j], 0.0);
    EXPECT_LT(ref::max_abs_diff(ref::matmul(L, ref::transpose(L, n), n), full), 1e-12);
}

TEST(Dense, CholeskyRejectsIndefiniteAndNan) {
    ref::M L(4);
    FpWatch fp;
    // The second pivot is 1 - 2 * 2 = -3.
    const ref::M indef = {1, 2, 2, 1};
    EXPECT_EQ(cholesky(indef.data(), 2, L.data(), fp), Status::not_pos_def);
    // The NaN sits at row 1, column 0, in the triangle that cholesky reads.
    const ref::M nan_m = {1, 0, NAN, 1};
    EXPECT_EQ(cholesky(nan_m.data(), 2, L.data(), fp), Status::not_pos_def);
    // A zero first pivot is refused too, so semidefinite is not enough.
    const ref::M zero = {0, 0, 0, 1};
    EXPECT_EQ(cholesky(zero.data(), 2, L.data(), fp), Status::not_pos_def);
}

TEST(Dense, FastLogdetMatchesElimination) {
    for (int n : {1, 3, 9}) {
        const ref::M a = ref::random_spd(n, 5 * n);
        double sign = 0;
        const double want = ref::logdet(a, n, sign);
        FpWatch fp;
        EXPECT_NEAR(fast_logdet(a.data(), n, fp), want, 1e-10);
    }
}

TEST(Dense, FastLogdetIsMinusInfinityWithoutPositiveDeterminant) {
    FpWatch fp;
    const double ninf = -std::numeric_limits<double>::infinity();
    const ref::M neg = {0, 1, 1, 0};  // det -1
    EXPECT_EQ(fast_logdet(neg.data(), 2, fp), ninf);
    const ref::M sing = {1, 1, 1, 1};
    EXPECT_EQ(fast_logdet(sing.data(), 2, fp), ninf);
    const ref::M nan_m = {NAN, 0, 0, 1};
    EXPECT_EQ(fast_logdet(nan_m.data(), 2, fp), ninf);
    // indefinite with a positive determinant still gets a finite value
    const ref::M indef = {-1, 0, 0, -2};
    EXPECT_NEAR(fast_logdet(indef.data(), 2, fp), std::log(2.0), 1e-15);
}

TEST(Dense, MinEigenvalue) {
    FpWatch fp;
    double re, im;
    const ref::M sym = {2, 1, 1, 2};
    ASSERT_EQ(min_eigenvalue(sym.data(), 2, re, im, fp), Status::ok);
    EXPECT_NEAR(re, 1.0, 1e-14);
    EXPECT_EQ(im, 0.0);
    // Both eigenvalues have real part 0, and the expected -1 shows that the tie goes to the
    // smaller imaginary part.
    const ref::M rot = {0, -1, 1, 0};  // eigenvalues +-i
    ASSERT_EQ(min_eigenvalue(rot.data(), 2, re, im, fp), Status::ok);
    EXPECT_NEAR(re, 0.0, 1e-14);
    EXPECT_NEAR(im, -1.0, 1e-14);
    // The eigenvalues of a triangular matrix are its diagonal, here 3 and -1.
    const ref::M upper = {3, 5, 0, -1};
    ASSERT_EQ(min_eigenvalue(upper.data(), 2, re, im, fp), Status::ok);
    EXPECT_NEAR(re, -1.0, 1e-14);
    const ref::M bad = {INFINITY, 0, 0, 1};
    EXPECT_EQ(min_eigenvalue(bad.data(), 2, re, im, fp), Status::eig_nonfinite);
}

TEST(Dense, FpWatchStopsOnlyOnRaisingFlags) {
    // Volatile keeps the divisions from being folded at compile time, so they set the flags at run
    // time.
    volatile double zero = 0.0;
    {
        // Only overflow raises here, so the division by zero is recorded in seen() but does not
        // make check() true.
        FpWatch fp(fp_over);
        volatile double r = 1.0 / zero;
        (void)r;
        EXPECT_FALSE(fp.check());
        EXPECT_EQ(fp.seen(), fp_divide);
    }
    {
        FpWatch fp(fp_divide);
        volatile double r = 1.0 / zero;
        (void)r;
        EXPECT_TRUE(fp.check());
        EXPECT_EQ(fp.raised(), fp_divide);
    }
    {
        FpWatch fp(fp_invalid);
        {
            // The shield sees the invalid operation inside its scope, and after it ends the outer
            // watcher must not report it.
            FpWatch::Shield s(fp);
            volatile double r = zero / zero;
            (void)r;
            EXPECT_TRUE(s.invalid());
        }
        EXPECT_FALSE(fp.check());
    }
}
