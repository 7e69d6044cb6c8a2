// Dense linear algebra shared by the sparse precision solvers.
//
// Matrices are n x n, row-major, contiguous (the layout of a C-ordered numpy
// array), so a flat position i*n + j addresses entry (i, j).  Every routine
// reports failures the way numpy.linalg does: a status that the Python layer
// turns into LinAlgError with numpy's text, and floating-point exception
// flags that the Python layer checks against numpy's error policy.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <Eigen/Dense>

namespace velora::anomaly {

using Mat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using MapM = Eigen::Map<Mat>;
using CMapM = Eigen::Map<const Mat>;
using Vec = Eigen::VectorXd;

/// Outcome of a kernel call.
enum class Status {
    ok = 0,
    singular,       ///< LinAlgError "Singular matrix"
    not_pos_def,    ///< LinAlgError "Matrix is not positive definite"
    eig_nonfinite,  ///< LinAlgError "Array must not contain infs or NaNs"
    eig_noconv,     ///< LinAlgError "Eigenvalues did not converge"
    float_error,    ///< a floating-point condition the caller asked to raise on
    unbound,        ///< the routine produced no result (no trial point, no iteration)
};

/// numpy's LinAlgError text for a status (empty for ok / float_error).
const char* linalg_message(Status s);

/// Floating-point conditions, in numpy's vocabulary.
enum FpFlag : int { fp_divide = 1, fp_over = 2, fp_under = 4, fp_invalid = 8 };

/// Watches the hardware exception flags over a kernel run.
///
/// numpy checks the flags after every elementwise operation and raises
/// FloatingPointError for those whose policy is "raise"; linear-algebra calls
/// ignore them.  The watch mirrors that: `check()` at the end of each
/// elementwise step stops the run when a flag of `raise_mask` is up, and
/// linear-algebra routines run inside `Shield`, which hides their flags.
class FpWatch {
  public:
    explicit FpWatch(int raise_mask = 0);
    /// True when a flag of the raise mask has come up since the start.
    bool check();
    int raise_mask() const { return raise_mask_; }
    /// Every condition seen so far (for warnings of non-raising policies).
    int seen() const { return seen_; }
    /// The conditions that stopped the run.
    int raised() const { return raised_; }

    /// Hides flags raised inside a linear-algebra call; `invalid()` tells
    /// whether the call itself produced an invalid operation.
    class Shield {
      public:
        explicit Shield(FpWatch& w);
        ~Shield();
        bool invalid() const;

      private:
        FpWatch& w_;
    };

  private:
    int raise_mask_;
    int seen_ = 0;
    int raised_ = 0;
};

/// Receives one line of text for standard output (without the newline).
using Printer = std::function<void(const std::string&)>;

/// out = A^-1 by LU with partial pivoting (numpy.linalg.inv).
Status inv(const double* A, int n, double* out, FpWatch& fp);

/// Lower Cholesky factor of the symmetric matrix read from A's lower triangle
/// (numpy.linalg.cholesky).  L receives an n x n row-major matrix.
Status cholesky(const double* A, int n, double* L, FpWatch& fp);

/// scikit-learn's fast_logdet: log det A when det A > 0, -inf otherwise
/// (also for NaN entries).
double fast_logdet(const double* A, int n, FpWatch& fp);

/// Smallest eigenvalue of a general real matrix (numpy.linalg.eig), ordered by
/// real part, then imaginary part.  `re`/`im` receive it.
Status min_eigenvalue(const double* A, int n, double& re, double& im, FpWatch& fp);

}  // namespace velora::anomaly
