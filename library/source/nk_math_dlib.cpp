// Iterative curve fits and matrix inverses on dlib.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <vector>

#include <dlib/optimization.h>

#include "nk_error.h"
#include "nk_math.h"
#include "nk_math_dlib.h"

// Fits curves to x/y samples by nonlinear least squares and inverts matrices, both through dlib.
// Each fit pairs a model with a residual (model minus measured y). The samples helper turns the
// caller's two arrays into pairs, and either the solve helper or a direct Levenberg–Marquardt call
// adjusts a parameter vector from its start until the shared stop strategy halts. Exceptions
// thrown by dlib are caught in each public function and become kNKErr_objectException. The matrix
// functions share one template that copies a row-major array in, takes a pseudo or plain inverse,
// and writes the result back row-major.
double reverse_model(double x, const dlib::matrix<double, 3, 1>& p) { return p(0) / (x + p(1)) + p(2); }
double residual(const t_nkFitSample& xy, const dlib::matrix<double, 3, 1>& p) {
    return reverse_model(xy.first, p) - xy.second;
}
// Cubic with the highest power first; with p = (1, 0, 0, 2) and x = 2 it gives 8 + 2 = 10.
double polynomial_model(double x, const dlib::matrix<double, 4, 1>& p) {
    return p(0) * x * x * x + p(1) * x * x + p(2) * x + p(3);
}
double polynomial_residual(const t_nkFitSample& xy, const dlib::matrix<double, 4, 1>& p) {
    return polynomial_model(xy.first, p) - xy.second;
}
// A single-parameter line through the origin; the matrix size is set at run time, so the caller
// must size p to one element before use.
double rto_model(double x, const dlib::matrix<double, 0, 1>& p) { return p(0) * x; }
double rto_residual(const t_nkFitSample& xy, const dlib::matrix<double, 0, 1>& p) {
    return rto_model(xy.first, p) - xy.second;
}
// The curve falls to amplitude p(2)·e^-1 when x is p(1) away from the centre p(0); a zero p(1)
// divides by zero.
double gaussian_model(double x, const dlib::matrix<double, 3, 1>& p) {
    const double t = (x - p(0)) / p(1);
    return p(2) * std::exp(-t * t);
}
double gaussian_residual(const t_nkFitSample& xy, const dlib::matrix<double, 3, 1>& p) {
    return gaussian_model(xy.first, p) - xy.second;
}

namespace {

// Seed for the running minimum in nkMath_gaussianFit, so that the first valid x always replaces
// it.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Reads exactly n entries from each array; the callers check for null and positive counts first.
std::vector<t_nkFitSample> samples(const double* x, const double* y, size_t n) {
    std::vector<t_nkFitSample> list;
    list.reserve(n);
    for (size_t i = 0; i < n; ++i) list.emplace_back(x[i], y[i]);
    return list;
}

dlib::objective_delta_stop_strategy stopStrategy() {
    // Stops when the objective changes by less than 1e-7 between iterations or after 100
    // iterations; verbose mode prints each iteration.
    return dlib::objective_delta_stop_strategy(1e-7, 100).be_verbose();
}

// The trust-region solver for sums of squared residuals, with central differences.
template <class Residual, class Params>
void solve(Residual r, const std::vector<t_nkFitSample>& list, Params& p) {
    dlib::solve_least_squares(stopStrategy(), r, dlib::derivative(r, 1e-7), list, p, 1.0);
}

}  // namespace

// Fits y = a/(x+b)+c with Levenberg–Marquardt from the start (1, 1, 1). The outputs and mse are
// written even after an exception, from whatever p then holds. With p = (2, 1, 3) and x = 1 the
// model gives 2/2 + 3 = 4.
u16 nkMath_inverseFitDouble(const double* x, const double* y, int n, double* a, double* b, double* c, double* mse) {
    // The solver needs at least one pair; null arrays would be read.
    NK_CHECK_OR_RETURN_FN(x && y && n >= 1, kNKErr_invalidParam, "x && y && n>0");
    u16 code = kNKErr_OK;
    dlib::matrix<double, 3, 1> p = {1.0, 1.0, 1.0};
    std::vector<t_nkFitSample> list;
    try {
        list = samples(x, y, static_cast<size_t>(n));
        dlib::solve_least_squares_lm(stopStrategy(), residual, dlib::derivative(residual, 1e-7), list, p, 1.0);
    } catch (const std::exception& e) {
        std::printf("%s\n", e.what());
        code = kNKErr_objectException;
    }
    if (a) *a = p(0);
    if (b) *b = p(1);
    if (c) *c = p(2);
    if (mse) {
        double sum = 0.0;
        for (int i = 0; i < n; ++i) {
            const double d = reverse_model(x[i], p) - y[i];
            sum += d * d;
        }
        *mse = sum / n;
    }
    return code;
}

// Order is only range-checked (1 to 4); the fit is always the cubic model, and coeff always
// receives four values, highest power first.
u16 nkMath_polynomialFitDouble(const double* vx, const double* vy, int leng, int order, double* coeff) {
    const char* bad = !vx ? "vx" : !vy ? "vy" : !coeff ? "coeff" : leng <= 0 ? "leng>0" : order <= 0 ? "order>0" : nullptr;
    NK_CHECK_OR_RETURN_FN(!bad, kNKErr_invalidParam, bad);
    NK_CHECK_OR_RETURN_FN(order <= 4, kNKErr_notSupported, "");
    dlib::matrix<double, 4, 1> p = {1.0, 1.0, 1.0, 1.0};
    try {
        solve(polynomial_residual, samples(vx, vy, static_cast<size_t>(leng)), p);
    } catch (const std::exception& e) {
        std::printf("%s\n", e.what());
        NK_REPORT_FN(kNKErr_objectException, "");
        return kNKErr_objectException;
    }
    for (int i = 0; i < 4; ++i) coeff[i] = p(i);
    return kNKErr_OK;
}

u16 nkMath_lineRtoFitDouble(const double* vx, const double* vy, int leng, double* slope) {
    const char* bad = !vx ? "vx" : !vy ? "vy" : !slope ? "slope" : leng <= 0 ? "leng>0" : nullptr;
    NK_CHECK_OR_RETURN_FN(!bad, kNKErr_invalidParam, bad);
    // A run-time sized vector with one element; assigning 1.0 sets every element, which is the
    // start slope.
    dlib::matrix<double, 0, 1> p(1);
    p = 1.0;
    try {
        solve(rto_residual, samples(vx, vy, static_cast<size_t>(leng)), p);
    } catch (const std::exception& e) {
        std::printf("%s\n", e.what());
        NK_REPORT_FN(kNKErr_objectException, "");
        return kNKErr_objectException;
    }
    *slope = p(0);
    return kNKErr_OK;
}

// On null input, no samples or too few valid samples, the default-constructed result is returned.
// The same happens when the solver ends with a non-finite parameter or a zero width.
t_nkMathGaussianFit nkMath_gaussianFit(const double* x, const double* y, size_t n) {
    t_nkMathGaussianFit f;
    if (!x || !y || n == 0) return f;
    // Pairs with a missing x or y would make every residual sum NaN.
    std::vector<t_nkFitSample> list;
    double shift = kNaN;
    try {
        for (size_t i = 0; i < n; ++i) {
            if (!nkMath_isValid(x[i]) || !nkMath_isValid(y[i])) continue;
            list.emplace_back(x[i], y[i]);
            // The negated test is also true while shift is still NaN, so the first valid x sets it
            // and later ones keep the minimum.
            if (!(x[i] >= shift)) shift = x[i];
        }
        if (list.size() < 3) return f;
        // Fit on x - shift so that the centre and width live near the data's own
        // scale. The start is read off the data (peak, its place, a quarter of the
        // span as width); a start at the shift itself divides by zero when it is 0.
        double xmax = shift, peakX = 0.0, peakY = -std::numeric_limits<double>::infinity();
        for (auto& s : list) {
            xmax = std::max(xmax, s.first);
            s.first -= shift;
            if (s.second > peakY) {
                peakY = s.second;
                peakX = s.first;
            }
        }
        // Example: valid x of 10, 12 and 14 give shift 10 and span 4, so the width starts at 1.
        // The peak's x is 0, 2 or 4 depending on which y is largest. Equal x everywhere gives span
        // 0, and the width then starts at 1.
        const double span = xmax - shift;
        dlib::matrix<double, 3, 1> p = {peakX, span > 0 ? span / 4 : 1.0, peakY};
        solve(gaussian_residual, list, p);
        if (!std::isfinite(p(0)) || !std::isfinite(p(1)) || !std::isfinite(p(2)) || p(1) == 0.0) return f;
        f.amplitude = p(2);
        f.width = std::fabs(p(1));  // only its square enters the model
        // The shift is added back so the centre is reported in the caller's x units.
        f.center = shift + p(0);
    } catch (const std::exception& e) {
        std::printf("%s\n", e.what());
        return t_nkMathGaussianFit{};
    }
    return f;
}

namespace {

enum class InverseKind { pseudo, plain };

template <class T>
u16 invert(const T* mIn, T* mOut, int rows, int cols, InverseKind kind, const char* func) {
    const char* bad = !mIn ? "mIn" : !mOut ? "mOut" : (rows < 1 || cols < 1) ? "rows>0 && cols>0" : nullptr;
    if (!bad && kind == InverseKind::plain && rows != cols) bad = "rows==cols";
    NK_CHECK_OR_RETURN_FN_IN(func, !bad, kNKErr_invalidParam, bad);
    try {
        dlib::matrix<T> m(rows, cols);
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c) m(r, c) = mIn[static_cast<size_t>(r) * cols + c];
        dlib::matrix<T> out;
        if (kind == InverseKind::pseudo) {
            // pinv handles any shape, including rank-deficient ones, so this branch has no
            // singularity check.
            out = dlib::pinv(m, 0);
        } else {
            // A singular matrix has no inverse; the LU solve would hand back infinities.
            dlib::lu_decomposition<dlib::matrix<T>> lu(m);
            NK_CHECK_OR_RETURN_FN_IN(func, !lu.is_singular(), kNKErr_invalidParam, "!singular");
            // Solving against the identity yields the inverse column by column.
            out = lu.solve(dlib::identity_matrix<T>(rows));
        }
        // Indices run over the output's cols×rows shape. A 2×3 input gives a 3×2 result, and its
        // entry (r, c) lands at mOut[r·2 + c].
        for (int r = 0; r < cols; ++r)
            for (int c = 0; c < rows; ++c) mOut[static_cast<size_t>(r) * rows + c] = out(r, c);
    } catch (const std::exception& e) {
        nkDebug_printError(nullptr, __FILE__, nullptr, func, __LINE__, kNKErr_objectException, e.what());
        return kNKErr_objectException;
    }
    return kNKErr_OK;
}

}  // namespace

// Four thin entry points, float and double for each inverse kind, passing their own names for
// error reports.
u16 nkMath_matrixPinv(const float* mIn, float* mOut, int rows, int cols) {
    return invert(mIn, mOut, rows, cols, InverseKind::pseudo, __func__);
}
u16 nkMath_matrixPinvD(const double* mIn, double* mOut, int rows, int cols) {
    return invert(mIn, mOut, rows, cols, InverseKind::pseudo, __func__);
}
u16 nkMath_matrixInv(const float* mIn, float* mOut, int rows, int cols) {
    return invert(mIn, mOut, rows, cols, InverseKind::plain, __func__);
}
u16 nkMath_matrixInvD(const double* mIn, double* mOut, int rows, int cols) {
    return invert(mIn, mOut, rows, cols, InverseKind::plain, __func__);
}
