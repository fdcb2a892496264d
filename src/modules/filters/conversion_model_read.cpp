// Reading the conversion model file: little-endian int32 counts and dimensions, float64 values kept
// as float32. The file comes from outside, so every count is checked against the bytes that are
// left before anything is sized by it.
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "modules/filters/conversion_matrix.h"
#include "modules/filters/conversion_model.h"
#include "norvix/norvix_error.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/outcallbacks.h"

namespace {

constexpr const char* kOpenContext = " ConversionModel::ConversionModel\n";
constexpr const char* kReadContext = " ConversionModel::read\n";

// The whole stream; a read error counts as an early end.
std::string slurp(FILE* in) {
    std::string bytes;
    char chunk[65536];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, in)) > 0) bytes.append(chunk, got);
    return bytes;
}

}  // namespace

// Assembles values from single bytes by shifting, so the result does not depend on the byte order
// of the machine. The position only moves forwards, and there is no way to step back after a read.
class ModelFileCursor {
public:
    explicit ModelFileCursor(const std::string& bytes) : mBytes(bytes) {}

    // Whether count float64 values are left (count may be as large as an int32 dimension squared).
    bool holdsReals(std::uint64_t count) const { return count <= (mBytes.size() - mPos) / 8; }
    std::size_t left() const { return mBytes.size() - mPos; }
    // On failure neither v nor the position changes. Bytes are taken from the highest address
    // down: 02 01 00 00 gives 0x0102, that is 258. Without the cast to unsigned char, a byte above
    // 7F could be sign-extended and overwrite the higher bits.
    bool readInt(int32_t& v) {
        if (mBytes.size() - mPos < 4) return false;
        uint32_t u = 0;
        for (int k = 3; k >= 0; --k) u = (u << 8) | static_cast<unsigned char>(mBytes[mPos + k]);
        mPos += 4;
        v = static_cast<int32_t>(u);
        return true;
    }
    // Callers check holdsReals first.
    double real() {
        // There is no bounds check here, so a call without enough bytes left would read past the
        // string. The copy by memcpy reinterprets the bit pattern without breaking the aliasing
        // rules.
        uint64_t u = 0;
        for (int k = 7; k >= 0; --k) u = (u << 8) | static_cast<unsigned char>(mBytes[mPos + k]);
        mPos += 8;
        double v;
        static_assert(sizeof v == sizeof u);
        std::memcpy(&v, &u, sizeof v);
        return v;
    }

private:
    // Only a reference is kept: the string must outlive the cursor and must not change while it is
    // in use.
    const std::string& mBytes;
    std::size_t mPos = 0;
};

namespace {

// mean (D values) and the D x D covariance, row after row.
bool readGaussian(ModelFileCursor& in, int D, CMComponent& c) {
    // Widened before the multiplication, because D * D overflows an int from D = 46341 on. Testing
    // the mean and the covariance together, before the resize, means that a huge D in a short file
    // fails without a large allocation.
    const std::uint64_t d = std::uint64_t(D);
    if (!in.holdsReals(d + d * d)) return false;
    c.mean.resize(D);
    for (int k = 0; k < D; ++k) c.mean[k] = float(in.real());
    c.covariance = norvix::Matrix<float>(D, D, 0.0f);
    for (int r = 0; r < D; ++r)
        for (int col = 0; col < D; ++col) c.covariance(r, col) = float(in.real());
    return true;
}

// Tests the half-open range from..to-1, which lets the joint mean be checked one half at a time.
// The values are tested after narrowing to float, so a float64 too large for a float32 is caught
// as well.
bool allFinite(const norvix::Vector<float>& v, int from, int to) {
    for (int k = from; k < to; ++k)
        if (!std::isfinite(v[k])) return false;
    return true;
}

bool allFinite(const norvix::Matrix<float>& m) {
    for (std::size_t k = 0; k < m.size(); ++k)
        if (!std::isfinite(m.data()[k])) return false;
    return true;
}

}  // namespace

// Leaves the component ready for likelihood, which needs mean, invFactor and normaliser. The
// caller must drop the component on any result other than Ok, since its fields are then only
// partly filled.
ComponentRead CMRecoComponent::read(ModelFileCursor& in, int D) {
    FILE* err = error_stream();
    std::fprintf(err, " dimension=%i", D);
    if (!readGaussian(in, D, *this)) return ComponentRead::Truncated;
    // A mean that is not finite gives every frame a likelihood of NaN or 0.
    if (!allFinite(mean, 0, D)) return ComponentRead::SourceMeanNotFinite;
    std::fputs(", comp Cholesky decomposition", err);
    if (!choleskyFactor(covariance, factor)) return ComponentRead::NotPositiveDefinite;
    std::fputs(", comp temporary variables", err);
    if (!inv(factor, invFactor)) return ComponentRead::NotPositiveDefinite;
    // The square root of the determinant is the product of the diagonal of R. A covariance with 4
    // and 9 on its diagonal and zeros elsewhere gives 2 * 3 = 6, so for D = 2 the normaliser is 1
    // / (2 pi * 6), about 0.0265. The exponent is divided by 2.0 so that an odd D keeps its half.
    double diagonal = 1.0;
    for (int i = 0; i < D; ++i) diagonal *= double(factor(i, i));
    // Double: in single precision this overflows for high dimensions with small variances.
    normaliser = 1.0 / (std::pow(2.0 * M_PI, D / 2.0) * diagonal);
    return ComponentRead::Ok;
}

// The joint vector holds the source in entries 0 to D-1 and the target in D to J-1, and the
// covariance blocks follow the same split. Only the source block has to be inverted for the
// regression. The two halves of the mean are checked apart so that the error can name the bad one.
ComponentRead CMTransfoComponent::read(ModelFileCursor& in, int J) {
    FILE* err = error_stream();
    std::fprintf(err, " dimension=%i", J / 2);
    if (!readGaussian(in, J, *this)) return ComponentRead::Truncated;
    const int D = J / 2;
    if (!allFinite(mean, 0, D)) return ComponentRead::SourceMeanNotFinite;
    if (!allFinite(mean, D, J)) return ComponentRead::TargetMeanNotFinite;
    std::fputs(", comp Transformation matrix", err);
    norvix::Matrix<float> inverse;
    if (!inv(covariance.block(0, D - 1, 0, D - 1), inverse)) return ComponentRead::NotPositiveDefinite;
    // Stored as W^T = (Syx Sxx^-1)^T, for the row-vector product of the conversion.
    regression = norvix::product(covariance.block(D, J - 1, 0, D - 1), inverse);
    // inv vouches only for the inverse. The cross block Syx has not been checked, and the product
    // may overflow, so W is tested before it is kept.
    if (!allFinite(regression)) return ComponentRead::NotPositiveDefinite;
    regression.transpose();
    std::fputs(", loaded.\n", err);
    return ComponentRead::Ok;
}

ConversionModel::ConversionModel(const char* fileName, FILE* notices)
    : mFileName(fileName ? fileName : ""), mNotices(notices ? notices : stdout) {
    std::fprintf(error_stream(), "Loading conversion model from %s ...\n", mFileName.c_str());
    FILE* in = std::fopen(mFileName.c_str(), "rb");
    struct stat info;
    // A directory or a device would never end or never read.
    if (!in || fstat(fileno(in), &info) != 0 || !S_ISREG(info.st_mode)) {
        // The stream can be open and still be refused, so it is closed before fail throws.
        if (in) std::fclose(in);
        fail("filtre-vconv:modelopenerror", kOpenContext);
    }
    try {
        read(in);
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the components
        // read so far have to be freed here, as does the stream.
        std::fclose(in);
        clear();
        throw;
    }
    std::fclose(in);
}

// The order of the file is fixed: version, count, priors, then the recognition components and the
// transformation components, count of each. The version is printed but selects no other layout.
// Any failure throws and leaves the lists partly filled; the constructor clears them, while
// another caller has to do so itself.
void ConversionModel::read(FILE* stream) {
    clear();
    FILE* err = error_stream();
    const std::string bytes = slurp(stream);
    ModelFileCursor in(bytes);
    int32_t version = 0, count = 0;
    if (!in.readInt(version)) fail("filtre-vconv:modeltruncated", kReadContext);
    std::fprintf(err, "    File version: %i\n", version);
    if (!in.readInt(count)) fail("filtre-vconv:modeltruncated", kReadContext);
    std::fprintf(err, "    Number of components=%i", count);
    if (count <= 0) fail("filtre-vconv:modelnocomponent", kReadContext);
    // The sign was tested just before, so the cast to unsigned cannot wrap.
    if (!in.holdsReals(std::uint64_t(count))) fail("filtre-vconv:modeltruncated", kReadContext);
    priors.resize(count);
    std::fputs(", priors: ", err);
    for (int i = 0; i < count; ++i) {
        priors[i] = float(in.real());
        std::fprintf(err, "%f ", double(priors[i]));
    }
    std::fputs("\n", err);
    // Priors weigh the posteriors: a negative or non-finite one makes them meaningless.
    for (int i = 0; i < count; ++i)
        if (!(priors[i] >= 0.0f) || !std::isfinite(priors[i])) failNumber("filtre-vconv:modelbadprior", i + 1);

    for (int i = 0; i < count; ++i) {
        std::fputs("    Loading recognition component:", err);
        int32_t D = 0;
        if (!in.readInt(D)) fail("filtre-vconv:modeltruncated", kReadContext);
        // The first component sets the dimension that the others must match. The test on i also
        // keeps recoDimension() from calling front() on an empty list.
        if (i == 0 && D < 2) failDimension(2, D);
        if (i > 0 && D != recoDimension()) failDimension(recoDimension(), D);
        // The unique_ptr owns the component until release(), so a throw from failComponent frees
        // it.
        auto component = std::make_unique<CMRecoComponent>();
        const ComponentRead result = component->read(in, D);
        if (result != ComponentRead::Ok) failComponent(result, true, i + 1);
        recoComponents.push_back(component.release());
        std::fputs(", loaded.\n", mNotices);
    }
    std::fprintf(err, "    %i recognition components loaded.\n", int(recoComponents.size()));

    for (int i = 0; i < count; ++i) {
        std::fputs("    Loading transformation component: ", err);
        int32_t J = 0;
        if (!in.readInt(J)) fail("filtre-vconv:modeltruncated", kReadContext);
        // J counts both halves. J = 12 passes with order 6, J = 10 is refused because its order 5
        // is odd, and J = 7 is reported with 8 as the expected size. Later components are compared
        // with the first, whose size was already found valid.
        if (i == 0) {
            if (J <= 0) failDimension(2, J);
            if (J % 2 != 0) failDimension(J + 1, J);
            // The LSF polynomial pairs the roots of its two halves, so its order must be even.
            if ((J / 2) % 2 != 0) failNumber("filtre-vconv:modeloddorder", J / 2);
        } else if (J != 2 * transfoDimension()) {
            failDimension(2 * transfoDimension(), J);
        }
        auto component = std::make_unique<CMTransfoComponent>();
        const ComponentRead result = component->read(in, J);
        if (result != ComponentRead::Ok) failComponent(result, false, i + 1);
        transfoComponents.push_back(component.release());
    }
    std::fprintf(err, "    %i transformation components loaded.\n", int(transfoComponents.size()));
    // Bytes after the last component: the counts do not describe this file.
    if (in.left() != 0) {
        std::string text;
        format_string(text, lang_getmessage("filtre-vconv:modelsize"), mFileName.c_str(),
                      static_cast<long long>(in.left()), count);
        throw krv::ParameterFileError(kReadContext, text, -1);
    }

    if (recoComponents.size() != transfoComponents.size())
        norvix::throwError("The number of components of reco and transfo have to be equal.");
    // Runs last because it reads the priors and all the transformation components. It can still
    // throw, with component number 0, when the global covariance cannot be factored.
    computeGlobalParameters();
    std::fputs("[AVOID_LOWPROBS defined] Components with low observation probabilities will be skipped (may result in "
               "unpredictible computation time).\n",
               mNotices);
}

void ConversionModel::fail(const char* key, const char* context) const {
    std::string text;
    format_string(text, lang_getmessage(key), mFileName.c_str());
    throw krv::ParameterFileError(context, text, -1);
}

void ConversionModel::failDimension(int expected, int found) const {
    std::string text;
    format_string(text, lang_getmessage("filtre-vconv:modeldimension"), mFileName.c_str(), expected, found);
    throw krv::ParameterFileError(kReadContext, text, -1);
}

// Must not be called with Ok, which would fall through to the message about a mean that is not
// finite. The recognition flag is tested first because a recognition component also reports
// SourceMeanNotFinite, although it has no source half.
void ConversionModel::failComponent(ComponentRead result, bool recognition, int number) const {
    if (result == ComponentRead::Truncated) fail("filtre-vconv:modeltruncated", kReadContext);
    if (result == ComponentRead::NotPositiveDefinite) failNumber("filtre-vconv:modelnotpd", number);
    const char* field = recognition                                      ? "recognition mean"
                        : result == ComponentRead::SourceMeanNotFinite ? "source half of the joint mean"
                                                                        : "target half of the joint mean";
    std::string text;
    format_string(text, lang_getmessage("filtre-vconv:modelnotfinite"), mFileName.c_str(), field, number);
    throw krv::ParameterFileError(kReadContext, text, -1);
}

// The meaning of number depends on the key: a component or prior counted from 1, 0 for the global
// covariance, or the order itself when that is odd.
void ConversionModel::failNumber(const char* key, int number) const {
    std::string text;
    format_string(text, lang_getmessage(key), mFileName.c_str(), number);
    throw krv::ParameterFileError(kReadContext, text, -1);
}
