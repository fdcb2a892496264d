// The conversion model: loading and its report, the prepared matrices, refused files, and conversion.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "conversion_model_file.h"
#include "modules/filters/conversion_matrix.h"
#include "modules/filters/conversion_model.h"
#include "norvix/norvix_dense_vector.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "test_support.h"

using krvtest::ConversionModelSpec;
using norvix::Matrix;
using norvix::Vector;

namespace {

// Expected once per load on the notice stream, after the ", loaded." endings of the recognition
// components.
constexpr const char* kAvoidNotice =
    "[AVOID_LOWPROBS defined] Components with low observation probabilities will be skipped (may result in "
    "unpredictible computation time).\n";

// Collects what the model writes to its notice stream.
class Notices {
public:
    // A temporary file has no name to clean up: closing the stream in the destructor also removes
    // it.
    Notices() : mFile(std::tmpfile()) {}
    ~Notices() { std::fclose(mFile); }
    FILE* stream() const { return mFile; }
    // Returns everything written so far. Reading on to the end of the file leaves the position
    // there, so the model may write again afterwards and its text is appended.
    std::string text() const {
        std::fflush(mFile);
        std::rewind(mFile);
        std::string out;
        // An int, because EOF must stay distinct from all 256 byte values.
        int c;
        while ((c = std::fgetc(mFile)) != EOF) out.push_back(char(c));
        return out;
    }

private:
    FILE* mFile;
};

// Fixture that turns a model description into a file and loads it. The error capture and the
// notice stream are members, so they outlive the models that test bodies create.
class ConversionModelTest : public ::testing::Test {
protected:
    // Expected refusals are built from catalogue messages by key, so the catalogue must be loaded
    // before a test looks one up.
    void SetUp() override { krvtest::load_built_catalogue(); }

    // The same name gives the same path, so a second write in one test replaces the earlier file.
    std::string write(const ConversionModelSpec& spec, const std::string& name = "m.bin") {
        const std::string path = (dir.path() / name).string();
        krvtest::write_conversion_model(path, spec);
        return path;
    }
    std::unique_ptr<ConversionModel> load(const ConversionModelSpec& spec) {
        return std::make_unique<ConversionModel>(write(spec).c_str(), notices.stream());
    }

    krvtest::TempDir dir;
    krvtest::CapturedErrors errors;
    Notices notices;
};

Matrix<float> identity(int n, float s = 1.0f) {
    Matrix<float> m(n, n, 0.0f);
    for (int k = 0; k < n; ++k) m(k, k) = s;
    return m;
}

Matrix<float> transposed(const Matrix<float>& m) {
    // The block bounds are inclusive, so this copies the whole matrix. The transpose then works in
    // place on the copy and leaves m as it was.
    Matrix<float> t = m.block(0, m.rows() - 1, 0, m.cols() - 1);
    t.transpose();
    return t;
}

void expectNear(const Matrix<float>& a, const Matrix<float>& b, double tol, const std::string& what) {
    ASSERT_EQ(a.rows(), b.rows()) << what;
    ASSERT_EQ(a.cols(), b.cols()) << what;
    for (int r = 0; r < a.rows(); ++r)
        for (int c = 0; c < a.cols(); ++c) EXPECT_NEAR(a(r, c), b(r, c), tol) << what << " (" << r << ", " << c << ")";
}

// Joint model of order 2 with Sxx = Syy = 4I, Syx = Sxy = 2I, means 0, one component.
ConversionModelSpec correlatedModel() {
    // The regression is W = Syx Sxx^-1 = 2 / 4 = 0.5 on the diagonal, and the part of Syy it
    // explains is 0.5 * 2 = 1. The correction tests derive their numbers from these two values.
    ConversionModelSpec m;
    m.priors = {1.0};
    m.reco = {krvtest::diagonal_gaussian({0, 0, 0}, {1, 1, 1})};
    const auto I4 = krvtest::scaled_identity(2, 4.0), I2 = krvtest::scaled_identity(2, 2.0);
    m.transfo = {krvtest::joint_gaussian({0, 0}, {0, 0}, I4, I2, I2, I4)};
    return m;
}

int count(const std::string& text, const std::string& piece) {
    int n = 0;
    // The search resumes one character after each hit, so overlapping occurrences would be counted
    // as well.
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

}  // namespace

TEST_F(ConversionModelTest, LoadingReportsEveryStepInOrder) {
    ConversionModelSpec spec = krvtest::two_component_model(3, 0.25, 0.75, {0, 0}, {1, 1});
    const std::string path = write(spec);
    {
        ConversionModel model(path.c_str(), notices.stream());
        // The joint Gaussians have dimension 4, source and target halves together; the
        // transformation dimension is that of one half.
        EXPECT_EQ(model.recoDimension(), 3);
        EXPECT_EQ(model.transfoDimension(), 2);
        // Zero is the state after loading, in which convert() leaves out the global correction
        // step.
        EXPECT_EQ(model.normCoef, 0.0f);
    }
    const std::string reco =
        "    Loading recognition component: dimension=3, comp Cholesky decomposition, comp temporary variables";
    const std::string transfo = "    Loading transformation component:  dimension=2, comp Transformation matrix, loaded.\n";
    // The report is split over two streams. A recognition line ends with ", loaded." and its line
    // break on the notice stream, so in the captured errors the two recognition texts run together
    // on one line.
    EXPECT_EQ(errors.text(), "Loading conversion model from " + path + " ...\n    File version: 7\n" +
                                 "    Number of components=2, priors: 0.250000 0.750000 \n" + reco + reco +
                                 "    2 recognition components loaded.\n" + transfo + transfo +
                                 "    2 transformation components loaded.\n" +
                                 "Compute global parameters, comp LC matrix, done.\n");
    EXPECT_EQ(notices.text(), std::string(", loaded.\n, loaded.\n") + kAvoidNotice);
}

TEST_F(ConversionModelTest, DiagonalRecognitionCovariance) {
    const auto model = load(krvtest::diagonal_model({4, 9, 16}, 2));
    const CMRecoComponent& c = *model->recoComponents[0];
    Matrix<float> R(3, 3, 0.0f);
    R(0, 0) = 2, R(1, 1) = 3, R(2, 2) = 4;
    expectNear(c.factor, R, 1e-6, "R");
    expectNear(norvix::product(transposed(c.factor), c.factor), c.covariance, 1e-6, "R^T R");
    expectNear(norvix::product(c.factor, c.invFactor), identity(3), 1e-6, "R invFactor");
    // The density factor is 1 / ((2 pi)^(3/2) * sqrt(det)), with det = 4 * 9 * 16 = 576 and a
    // square root of 24, which is also the product 2 * 3 * 4 of the diagonal of R.
    const double expected = 1.0 / (std::pow(2.0 * std::numbers::pi, 1.5) * 24.0);
    EXPECT_NEAR(c.normaliser, expected, 1e-9 * expected);
    // At the mean the density is the normaliser; only the first three values are read.
    EXPECT_EQ(c.likelihood(Vector<float>{0.0f, 0.0f, 0.0f, 123.0f, -7.0f}), c.normaliser);
}

TEST_F(ConversionModelTest, HighRecognitionDimensionKeepsAFiniteNormaliser) {
    // 1 / ((2 pi)^22.5 * 1e-3^22.5) is about 3e49: beyond single precision.
    const auto model = load(krvtest::diagonal_model(std::vector<double>(45, 1e-3), 2));
    const double normaliser = model->recoComponents[0]->normaliser;
    EXPECT_TRUE(std::isfinite(normaliser));
    // The normaliser has to be computed and kept in double precision: in a float it would become
    // infinity, and the likelihoods built on it would be unusable.
    EXPECT_GT(normaliser, double(FLT_MAX));
}

TEST_F(ConversionModelTest, RegressionAndCorrectionMatrixTable) {
    const auto model = load(correlatedModel());
    // W is symmetric here, so this does not show which way round the matrix is stored.
    // SingleComponentRegression checks the orientation through convert().
    expectNear(transposed(model->transfoComponents[0]->regression), identity(2, 0.5f), 1e-7, "W");
    const struct {
        float coefficient;
        float diagonal;
    } cases[] = {{1.0f, 1.1547005f}, {0.95f, 1.1451967f}, {0.0f, 1.0f}};
    // The residual covariance is C = Syy - coefficient * Syx Sxx^-1 Sxy, and L scales it back to
    // Syy. With 0.95, C = 4 - 0.95 = 3.05 and the diagonal is sqrt(4 / 3.05) = 1.1452; with 0
    // nothing is removed and L is the identity.
    for (const auto& c : cases) {
        model->normCoef = c.coefficient;
        // lcMatrix is derived from normCoef, so it must be recomputed after each change of the
        // coefficient.
        model->computeLCMatrix();
        expectNear(model->lcMatrix, identity(2, c.diagonal), 1e-6, "lcMatrix for " + std::to_string(c.coefficient));
    }
}

TEST_F(ConversionModelTest, GlobalMeanAndCovarianceOfTheMixture) {
    ConversionModelSpec spec;
    spec.priors = {0.25, 0.75};
    spec.reco = {krvtest::diagonal_gaussian({0, 0}, {1, 1}), krvtest::diagonal_gaussian({0, 0}, {1, 1})};
    spec.transfo = {krvtest::diagonal_gaussian({0, 0, 0, 0}, {1, 1, 1, 1}),
                    krvtest::diagonal_gaussian({4, 0, 8, 0}, {1, 1, 1, 1})};
    const auto model = load(spec);
    // Weighted by the priors, 0.75 * 4 = 3 and 0.75 * 8 = 6. The first two entries are the source
    // half and the last two the target half.
    const float mean[] = {3, 0, 6, 0};
    ASSERT_EQ(model->globalMean.size(), 4);
    for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(model->globalMean[k], mean[k]) << k;
    // The covariance is that within the components plus the spread of their means, weighted by
    // 0.25 * 0.75 = 0.1875. That gives 1 + 0.1875 * 16 = 4, 0.1875 * 4 * 8 = 6 and 1 + 0.1875 * 64
    // = 13.
    const float cov[4][4] = {{4, 0, 6, 0}, {0, 1, 0, 0}, {6, 0, 13, 0}, {0, 0, 0, 1}};
    Matrix<float> expected(4, 4, 0.0f);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) expected(r, c) = cov[r][c];
    expectNear(model->globalCov, expected, 1e-5, "globalCov");
}

TEST_F(ConversionModelTest, NearlySingularSourceBlockWarnsAndLoads) {
    ConversionModelSpec spec = krvtest::diagonal_model({1, 1}, 2);
    // The second source variance is tiny but not zero, so inversion warns and goes on. A block
    // with zeros is refused instead, as the table of malformed files shows.
    spec.transfo[0] = krvtest::diagonal_gaussian({0, 0, 0, 0}, {1, 1e-9, 1, 1});
    const auto model = load(spec);
    const std::string warning = "Warning: inv():: Matrix is close to singular or badly scaled.\nResults may be inaccurate \n";
    EXPECT_EQ(count(errors.text(), warning), 2);  // the component's Sxx and the global one
    const Matrix<float>& W = model->transfoComponents[0]->regression;
    for (std::size_t k = 0; k < W.size(); ++k) EXPECT_TRUE(std::isfinite(W.data()[k]));
    EXPECT_NE(errors.text().find(", done.\n"), std::string::npos);
}

TEST_F(ConversionModelTest, ClearEmptiesTheModel) {
    const auto model = load(krvtest::two_component_model(3, 0.5, 0.5, {0, 0}, {1, 1}));
    model->clear();
    EXPECT_TRUE(model->recoComponents.empty());
    EXPECT_TRUE(model->transfoComponents.empty());
    EXPECT_EQ(model->priors.size(), 0);
}

// ---------------------------------------------------------------------------------------------
// Refused files.

namespace {

// One way to spoil a valid description, with the message key and the numbers the refusal must
// carry.
struct Refusal {
    const char* what;
    std::function<void(ConversionModelSpec&)> damage;
    const char* key;
    std::vector<int> numbers;  // the numeric arguments after the file name
};

// Rebuilds the full exception text: the error class name, the context line, then the catalogue
// message. The number of arguments must match what the message expects, and no more than two
// numbers are passed on.
std::string expectedError(const char* context, const char* key, const std::string& path, const std::vector<int>& n) {
    std::string text;
    const char* format = lang_getmessage(key);
    if (n.empty())
        format_string(text, format, path.c_str());
    else if (n.size() == 1)
        format_string(text, format, path.c_str(), n[0]);
    else
        format_string(text, format, path.c_str(), n[0], n[1]);
    return std::string("Korvane::ParameterFileError") + context + text;
}

// Returns the text of the refusal, or "<loaded>" when construction succeeds, so that both outcomes
// can be compared as strings. An exception of another type is not caught here and fails the test.
std::string loadError(const std::string& path, FILE* notices) {
    try {
        ConversionModel model(path.c_str(), notices);
    } catch (const krv::ParameterFileError& e) {
        EXPECT_EQ(e.exitValue(), -1);
        return e.what();
    }
    return "<loaded>";
}

constexpr const char* kRead = " ConversionModel::read\n";

}  // namespace

TEST_F(ConversionModelTest, MalformedFilesAreRefused) {
    const double nan = std::nan("");
    // For a dimension fault the numbers are the expected value, then the one found: 5 gives {6,
    // 5}, and a second component is held to the size of the first. For a covariance fault the
    // number is the component counted from 1, with 0 for the global matrices. The huge joint
    // dimension 2147483644 is even and so is its half, so it passes the parity rules and is
    // refused for exceeding the file; 2147483647 would stop at the odd-dimension rule.
    const Refusal cases[] = {
        {"empty", [](auto& m) { m.keepBytes = 0; }, "filtre-vconv:modeltruncated", {}},
        {"version only", [](auto& m) { m.keepBytes = 4; }, "filtre-vconv:modeltruncated", {}},
        {"no component", [](auto& m) { m.count = 0; }, "filtre-vconv:modelnocomponent", {}},
        {"negative count", [](auto& m) { m.count = -3; }, "filtre-vconv:modelnocomponent", {}},
        {"huge count", [](auto& m) { m.count = 2147483647; }, "filtre-vconv:modeltruncated", {}},
        {"huge recognition dimension", [](auto& m) { m.reco[0].dimension = 2147483647; },
         "filtre-vconv:modeltruncated", {}},
        {"huge first joint dimension", [](auto& m) { m.transfo[0].dimension = 2147483644; },
         "filtre-vconv:modeltruncated", {}},
        {"huge second joint dimension", [](auto& m) { m.transfo[1].dimension = 2147483644; },
         "filtre-vconv:modeldimension", {4, 2147483644}},
        {"recognition dimension 1", [](auto& m) { m.reco[0].dimension = 1; }, "filtre-vconv:modeldimension", {2, 1}},
        {"recognition dimension 0", [](auto& m) { m.reco[0].dimension = 0; }, "filtre-vconv:modeldimension", {2, 0}},
        {"negative recognition dimension", [](auto& m) { m.reco[0].dimension = -5; },
         "filtre-vconv:modeldimension", {2, -5}},
        {"second recognition dimension differs",
         [](auto& m) { m.reco[1] = krvtest::diagonal_gaussian({0, 0, 0, 0}, {1, 1, 1, 1}); },
         "filtre-vconv:modeldimension", {3, 4}},
        {"joint dimension 0", [](auto& m) { m.transfo[0].dimension = 0; }, "filtre-vconv:modeldimension", {2, 0}},
        {"odd joint dimension", [](auto& m) { m.transfo[0].dimension = 5; }, "filtre-vconv:modeldimension", {6, 5}},
        {"order 1", [](auto& m) { m.transfo[0] = krvtest::diagonal_gaussian({0, 0}, {1, 1}); },
         "filtre-vconv:modeloddorder", {1}},
        {"order 3", [](auto& m) { m.transfo[0] = krvtest::diagonal_gaussian(std::vector<double>(6, 0.0), std::vector<double>(6, 1.0)); },
         "filtre-vconv:modeloddorder", {3}},
        {"second joint dimension differs",
         [](auto& m) { m.transfo[1] = krvtest::diagonal_gaussian(std::vector<double>(8, 0.0), std::vector<double>(8, 1.0)); },
         "filtre-vconv:modeldimension", {4, 8}},
        {"negative definite recognition covariance",
         [](auto& m) { m.reco[0] = krvtest::diagonal_gaussian({0, 0, 0}, {-1, -1, -1}); }, "filtre-vconv:modelnotpd", {1}},
        {"indefinite second recognition covariance",
         [](auto& m) { m.reco[1] = krvtest::diagonal_gaussian({0, 0, 0}, {1, -1, 1}); }, "filtre-vconv:modelnotpd", {2}},
        {"NaN in a recognition covariance",
         [nan](auto& m) { m.reco[0] = krvtest::diagonal_gaussian({0, 0, 0}, {1, nan, 1}); }, "filtre-vconv:modelnotpd", {1}},
        {"singular source block",
         [](auto& m) { m.transfo[1] = krvtest::diagonal_gaussian({0, 0, 0, 0}, {0, 0, 1, 1}); }, "filtre-vconv:modelnotpd", {2}},
        {"infinite source block",
         [](auto& m) { m.transfo[0] = krvtest::diagonal_gaussian({0, 0, 0, 0}, {HUGE_VAL, 1, 1, 1}); },
         "filtre-vconv:modelnotpd", {1}},
        {"global target block not positive definite",
         [](auto& m) {
             // Both source blocks are sound, and the component checks do not object to the target
             // variance of -1. The fault shows up in the mixture covariance, hence component
             // number 0.
             for (auto& g : m.transfo) g = krvtest::diagonal_gaussian({0, 0, 0, 0}, {1, 1, -1, -1});
         },
         "filtre-vconv:modelnotpd", {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh description for each case keeps one damage from leaking into the next.
        ConversionModelSpec spec = krvtest::two_component_model(3, 0.5, 0.5, {0, 0}, {1, 1});
        c.damage(spec);
        const std::string path = write(spec);
        EXPECT_EQ(loadError(path, notices.stream()), expectedError(kRead, c.key, path, c.numbers));
    }
}

// Values that no covariance check sees: non-finite means, priors that cannot weigh posteriors,
// and bytes that no count announces. Each is named in the refusal.
TEST_F(ConversionModelTest, ValuesAndSizesTheCountsDoNotCover) {
    const double nan = std::nan("");
    struct Named {
        const char* what;
        std::function<void(ConversionModelSpec&)> damage;
        std::string expected;  // the text after the context
    };
    ConversionModelSpec base = krvtest::two_component_model(3, 0.5, 0.5, {0, 0}, {1, 1});
    // The path is fixed before the table is built because the expected messages contain it. Each
    // case then rewrites this same file.
    const std::string path = write(base);
    // Components are numbered from 1 in the messages, while the table damages them by index from
    // 0: reco[1] is reported as 2.
    auto notFinite = [&](const char* field, int component) {
        std::string text;
        return format_string(text, lang_getmessage("filtre-vconv:modelnotfinite"), path.c_str(), field, component);
    };
    auto prior = [&](int component) {
        std::string text;
        return format_string(text, lang_getmessage("filtre-vconv:modelbadprior"), path.c_str(), component);
    };
    auto size = [&](long long extra) {
        std::string text;
        return format_string(text, lang_getmessage("filtre-vconv:modelsize"), path.c_str(), extra, 2);
    };
    const Named cases[] = {
        {"NaN in a recognition mean", [nan](auto& m) { m.reco[1].mean[2] = nan; }, notFinite("recognition mean", 2)},
        {"infinity in a recognition mean", [](auto& m) { m.reco[0].mean[0] = -HUGE_VAL; },
         notFinite("recognition mean", 1)},
        {"NaN in a source mean", [nan](auto& m) { m.transfo[0].mean[1] = nan; },
         notFinite("source half of the joint mean", 1)},
        {"NaN in a target mean", [nan](auto& m) { m.transfo[1].mean[2] = nan; },
         notFinite("target half of the joint mean", 2)},
        {"NaN prior", [nan](auto& m) { m.priors[1] = nan; }, prior(2)},
        {"negative prior", [](auto& m) { m.priors[0] = -1; }, prior(1)},
        {"infinite prior", [](auto& m) { m.priors[0] = HUGE_VAL; }, prior(1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ConversionModelSpec spec = base;
        c.damage(spec);
        // The temporary stream is closed at the end of this statement, so all bytes are in the
        // file before loadError() opens it.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << krvtest::conversion_model_bytes(spec);
        EXPECT_EQ(loadError(path, notices.stream()), std::string("Korvane::ParameterFileError") + kRead + c.expected);
    }
    // One byte, or a whole joint component (int32 dimension, 4 + 16 float64), more than the
    // counts announce.
    const std::string bytes = krvtest::conversion_model_bytes(base);
    // The last 164 bytes are 4 + (4 + 16) * 8, one complete joint component. Appending them gives
    // well-formed data that must still be refused, because the counts do not announce it.
    for (const std::string& extra : {std::string("x"), bytes.substr(bytes.size() - 164)}) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes + extra;
        EXPECT_EQ(loadError(path, notices.stream()),
                  std::string("Korvane::ParameterFileError") + kRead + size(static_cast<long long>(extra.size())));
    }
    // A prior of 0 is a component that is never used, not a fault.
    ConversionModelSpec zero = krvtest::two_component_model(3, 0.0, 1.0, {0, 0}, {1, 1});
    EXPECT_EQ(loadError(write(zero), notices.stream()), "<loaded>");
}

TEST_F(ConversionModelTest, EveryCutOfAModelIsTruncated) {
    const ConversionModelSpec spec = krvtest::two_component_model(3, 0.25, 0.75, {0, 0}, {4, 8});
    const std::size_t size = krvtest::conversion_model_bytes(spec).size();
    // Each proper prefix is tried, from an empty file to one byte short, including cuts that fall
    // exactly between two fields or components.
    for (std::size_t keep = 0; keep < size; ++keep) {
        ConversionModelSpec cut = spec;
        cut.keepBytes = keep;
        const std::string path = write(cut);
        ASSERT_EQ(loadError(path, notices.stream()), expectedError(kRead, "filtre-vconv:modeltruncated", path, {}))
            << keep << " of " << size << " bytes";
    }
    // The uncut file loads, which shows that the refusals above come from the cut and not from the
    // description.
    EXPECT_EQ(loadError(write(spec), notices.stream()), "<loaded>");
}

TEST_F(ConversionModelTest, UnopenableFilesAreRefused) {
    const std::string missing = (dir.path() / "missing.bin").string();
    const std::string folder = dir.path().string();
    // Some systems let a directory be opened for reading and fail at the first read. It must be
    // reported as an opening error all the same, not as a truncated model.
    for (const std::string& path : {missing, folder}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(loadError(path, notices.stream()),
                  expectedError(" ConversionModel::ConversionModel\n", "filtre-vconv:modelopenerror", path, {}));
    }
}

TEST_F(ConversionModelTest, CorrectionWithAUsersCoefficientMustStayPositiveDefinite) {
    // Syx = 0.99 I: C = I - 2 * 0.98 I is negative.
    ConversionModelSpec spec = correlatedModel();
    const auto I = krvtest::scaled_identity(2, 1.0), S = krvtest::scaled_identity(2, 0.99);
    spec.transfo[0] = krvtest::joint_gaussian({0, 0}, {0, 0}, I, S, S, I);
    const std::string path = write(spec);
    ConversionModel model(path.c_str(), notices.stream());
    // Loading succeeds because the coefficient is still 0 then. With 2 the diagonal of C is 1 - 2
    // * 0.9801 = -0.96, whereas a coefficient of 1 would leave 0.0199, still positive.
    model.normCoef = 2.0f;
    try {
        model.computeLCMatrix();
        ADD_FAILURE() << "no error";
    } catch (const krv::ParameterFileError& e) {
        // The error raised after loading has the same context and file name as one from reading,
        // with 0 for the global matrix.
        EXPECT_EQ(std::string(e.what()), expectedError(kRead, "filtre-vconv:modelnotpd", path, {0}));
    }
}

// ---------------------------------------------------------------------------------------------
// Conversion.

TEST_F(ConversionModelTest, SingleComponentRegression) {
    // W = Syx Sxx^-1 = [[0.5, 0.125], [0, 0.5]].
    ConversionModelSpec spec = correlatedModel();
    spec.transfo[0] = krvtest::joint_gaussian({1, 2}, {3, -1}, {2, 0, 0, 4}, {1, 0, 0.5, 2}, {1, 0.5, 0, 2},
                                              krvtest::scaled_identity(2, 10.0));
    const auto model = load(spec);
    const Vector<float> xr{0.0f, 0.0f, 0.0f};
    Vector<double> y;
    // The offset from the source mean is (1, 3), so y = (3 + 0.5 * 1 + 0.125 * 3, -1 + 0.5 * 3) =
    // (3.875, 0.5). A transposed W would give (3.5, 0.625), so this pins the orientation.
    model->convert(xr, Vector<double>{2.0, 5.0}, y);
    ASSERT_EQ(y.size(), 2);
    EXPECT_NEAR(y[0], 3.875, 1e-6);
    EXPECT_NEAR(y[1], 0.5, 1e-6);
    // With one component the likelihood is divided by itself, so the posterior is exactly 1
    // whatever the recognition vector.
    EXPECT_EQ(model->posteriors[0], 1.0);
    // At the source mean the target mean comes out exactly.
    model->convert(xr, Vector<double>{1.0, 2.0}, y);
    EXPECT_EQ(y[0], 3.0);
    EXPECT_EQ(y[1], -1.0);
}

TEST_F(ConversionModelTest, MixtureWeightsTable) {
    const struct {
        double prior0, prior1;
        double s0, s1;
        double expected, tolerance;
        double posterior0, posterior1;
    } cases[] = {
        {0.6, 0.4, 2.0, -3.0, 0.6 * 2.0 - 0.4 * 3.0, 1e-7, 0.6, 0.4},
        // The second posterior is below the threshold: skipped, and its weight is lost.
        {1.0, 1e-14, 1.0, 5.0, 0.99999999999999, 1e-15, 0.99999999999999, 1e-14},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prior1);
        const auto model = load(krvtest::two_component_model(3, c.prior0, c.prior1, {c.s0, c.s0}, {c.s1, c.s1}));
        Vector<double> y;
        model->convert(Vector<float>{0.1f, -0.2f, 0.3f}, Vector<double>{0.5, 0.7}, y);
        ASSERT_EQ(y.size(), 2);
        for (int j = 0; j < 2; ++j) EXPECT_NEAR(y[j], c.expected, c.tolerance);
        EXPECT_NEAR(model->posteriors[0], c.posterior0, 1e-7);
        // The tolerance shrinks with the expected posterior. A fixed 1e-7 would accept 0 in place
        // of 1e-14 and miss a skipped component whose posterior had not been recorded.
        EXPECT_NEAR(model->posteriors[1], c.posterior1, 1e-7 * c.posterior1 + 1e-20);
    }
}

TEST_F(ConversionModelTest, AllLikelihoodsZeroGiveNaNPosteriorsAndZeros) {
    const auto model = load(krvtest::two_component_model(3, 0.5, 0.5, {1, 2}, {3, 4}));
    // So far from the means the exponentials underflow to 0, and normalising the posteriors
    // divides 0 by 0.
    const Vector<float> far{1e6f, 1e6f, 1e6f};
    const Vector<double> xt{0.5, 0.5};
    Vector<double> y;
    model->convert(far, xt, y);
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(std::isnan(model->posteriors[i]));
    ASSERT_EQ(y.size(), 2);
    // Comparisons with NaN are false, so no component passes the threshold and y keeps its zeros
    // instead of becoming NaN.
    EXPECT_EQ(y[0], 0.0);
    EXPECT_EQ(y[1], 0.0);
    // With the global step, (0 - gx) L + gy.
    model->normCoef = 0.5f;
    model->computeLCMatrix();
    model->convert(far, xt, y);
    const Vector<float>& g = model->globalMean;
    const Matrix<float>& L = model->lcMatrix;
    for (int j = 0; j < 2; ++j) {
        // The offset is a row vector multiplied from the left, so target j uses column j of L.
        // Source means are g[0] and g[1], target means g[2] and g[3].
        const double expected = -double(g[0]) * L(0, j) - double(g[1]) * L(1, j) + g[2 + j];
        EXPECT_NEAR(y[j], expected, 1e-12);
    }
}

TEST_F(ConversionModelTest, GlobalStepWithIdentityCorrection) {
    // Syx = 0: C = Syy, so L = I and y becomes y - gx + gy.
    const auto model = load(krvtest::two_component_model(3, 0.25, 0.75, {1, 2}, {3, 4}));
    Vector<double> plain, corrected;
    const Vector<float> xr{0.1f, 0.1f, 0.1f};
    const Vector<double> xt{0.3, -0.3};
    model->convert(xr, xt, plain);
    // A coefficient other than 0 switches the global step on. Its size has no effect on L here,
    // since it multiplies a zero cross-covariance.
    model->normCoef = 0.5f;
    model->computeLCMatrix();
    expectNear(model->lcMatrix, identity(2), 1e-6, "L");
    model->convert(xr, xt, corrected);
    const Vector<float>& g = model->globalMean;
    for (int j = 0; j < 2; ++j) EXPECT_NEAR(corrected[j], plain[j] - g[j] + g[2 + j], 1e-6);
}

TEST_F(ConversionModelTest, TransformAtTheSourceMeanIsTheTargetMean) {
    ConversionModelSpec spec = correlatedModel();
    spec.transfo[0] = krvtest::joint_gaussian({0.3, 0.7}, {0.1, 0.9}, krvtest::scaled_identity(2, 4.0),
                                              krvtest::scaled_identity(2, 2.0), krvtest::scaled_identity(2, 2.0),
                                              krvtest::scaled_identity(2, 4.0));
    const auto model = load(spec);
    const CMTransfoComponent& c = *model->transfoComponents[0];
    Vector<double> out;
    // The third value lies beyond the order of 2 and must be ignored. The inputs come from the
    // stored single-precision means, so the offset is exactly 0 and the outputs can be compared
    // for equality.
    c.transform(Vector<double>{double(c.mean[0]), double(c.mean[1]), 42.0}, out);
    ASSERT_EQ(out.size(), 2);
    EXPECT_EQ(out[0], double(c.mean[2]));
    EXPECT_EQ(out[1], double(c.mean[3]));
}

TEST_F(ConversionModelTest, ShortInputVectorsAreErrorsNotReads) {
    const auto model = load(krvtest::two_component_model(3, 0.5, 0.5, {1, 2}, {3, 4}));
    Vector<double> y;
    // Three recognition values are needed and two are given; the next line is one source value
    // short. Longer vectors are accepted elsewhere and their surplus ignored, so only a shortfall
    // is an error.
    EXPECT_THROW(model->convert(Vector<float>{0.0f, 0.0f}, Vector<double>{0.0, 0.0}, y), norvix::error);
    EXPECT_THROW(model->convert(Vector<float>{0.0f, 0.0f, 0.0f}, Vector<double>{0.0}, y), norvix::error);
}
