// The Gaussian-mixture conversion model of the voice-conversion filter: per component a recognition
// Gaussian (posterior of the frame) and a joint source/target Gaussian (regression of the target).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "norvix/norvix_dense_vector.h"

class CMComponent {
public:
    virtual ~CMComponent() = default;
    virtual int dimension() const = 0;

    norvix::Matrix<float> factor;      // upper Cholesky factor R of the covariance (recognition)
    norvix::Matrix<float> invFactor;   // R^-1 (recognition)
    norvix::Matrix<float> regression;  // W^T, W = Syx Sxx^-1 (transformation)
    double normaliser = 0.0;           // 1 / ((2 pi)^(D/2) prod R_ii) (recognition)
    norvix::Vector<float> mean;
    norvix::Matrix<float> covariance;  // as read from the file
};

// How a component's read ended; the model turns a failure into the file's error.
enum class ComponentRead { Ok, Truncated, NotPositiveDefinite, SourceMeanNotFinite, TargetMeanNotFinite };

class ModelFileCursor;

class CMRecoComponent : public CMComponent {
public:
    int dimension() const override { return mean.size(); }
    // Reads mean and covariance of dimension D (already read and checked) and prepares the factors.
    ComponentRead read(ModelFileCursor& in, int D);
    // Gaussian density at the first D values of x.
    double likelihood(const norvix::Vector<float>& x) const;
};

class CMTransfoComponent : public CMComponent {
public:
    int dimension() const override { return mean.size() / 2; }
    // Reads the joint mean and covariance of dimension J (already read and checked) and prepares W^T.
    ComponentRead read(ModelFileCursor& in, int J);
    // out = my + W (x - mx), from the first D values of x.
    void transform(const norvix::Vector<double>& x, norvix::Vector<double>& out) const;
};

class ConversionModel {
public:
    // Loads the model; notices meant for the standard output go to the given stream.
    explicit ConversionModel(const char* fileName, FILE* notices = stdout);
    ~ConversionModel();
    ConversionModel(const ConversionModel&) = delete;
    ConversionModel& operator=(const ConversionModel&) = delete;

    void read(FILE* in);
    void clear();
    void computeGlobalParameters();
    // lcMatrix from globalCov and normCoef; called again after normCoef changes.
    void computeLCMatrix();
    int recoDimension() const { return recoComponents.front()->dimension(); }
    int transfoDimension() const { return transfoComponents.front()->dimension(); }
    const std::string& fileName() const { return mFileName; }
    // y = the converted transformation vector of the recognition vector xr and the source vector xt.
    void convert(const norvix::Vector<float>& xr, const norvix::Vector<double>& xt, norvix::Vector<double>& y);

    norvix::Vector<float> priors;
    std::vector<CMRecoComponent*> recoComponents;
    std::vector<CMTransfoComponent*> transfoComponents;
    norvix::Vector<float> globalMean;
    norvix::Matrix<float> globalCov;
    norvix::Matrix<float> lcMatrix;
    float normCoef = 0.0f;  // off unless the user gives a positive coefficient
    norvix::Vector<double> posteriors;

private:
    [[noreturn]] void fail(const char* key, const char* context) const;
    [[noreturn]] void failDimension(int expected, int found) const;
    [[noreturn]] void failNumber(const char* key, int number) const;
    [[noreturn]] void failComponent(ComponentRead result, bool recognition, int number) const;

    std::string mFileName;
    FILE* mNotices;
    norvix::Vector<double> mWork;  // one component's transformation output
};
