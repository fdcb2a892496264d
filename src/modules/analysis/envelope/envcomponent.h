// One component of a spectral envelope: its values per bin and the set of parts it contains
// (bits 1, 2, 4, 8; 15 is a complete envelope). Amplitude components also carry their domain
// (natural logarithms or linear amplitudes) and the energy factor of the frame they were made from.
// Parts are combined in place: logarithms add, linear amplitudes multiply, phases add; removing a
// part is the inverse. Every misuse throws KRVError (category 48) before anything changes.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "norvix/norvix_dense_vector.h"
#include "runtime/krverror.h"

// Natural logarithms of four floats (any alignment), from the exponent and mantissa bits and a
// short polynomial: 0 gives -127 ln 2, +inf gives +inf, a NaN with a clear sign bit gives NaN.
// Other inputs with the sign bit set give finite values without meaning.
void fastLog4f(const float* in, float* out);
// The same arithmetic for one value.
float fastLogf(float x);

// Sources for the amplitude forms beside vectors, views and formulas: the natural logarithm or the
// exponential of a float vector, evaluated in blocks of four from its start (fastLog4f,
// norvix::exp4_sse) and the remaining values through the math library.
struct EnvLog {
    const norvix::Vector<float>* values;
};
struct EnvExp {
    const norvix::Vector<float>* values;
};
inline EnvLog envLog(const norvix::Vector<float>& values) { return {&values}; }
inline EnvExp envExp(const norvix::Vector<float>& values) { return {&values}; }

namespace envcomponent_detail {

inline constexpr int kErrorCategory = 48;

enum class Combine { Copy, Add, Sub, Mul, Div };
enum class Function { Log, Exp };

// target[k] = target[k] (op) f(source[k]) for k < n (Copy: target[k] = f(source[k])).
void combineFunction(float* target, const float* source, int n, Function f, Combine op);

[[noreturn]] inline void fail(const char* prefix, const char* text) {
    throw krv_2_99_94::KRVError(prefix, text, kErrorCategory, -1);
}

inline constexpr const char* kShortSource = " the source holds fewer values than the component\n";

template <class Source>
int sourceSize(const Source& source) {
    if constexpr (std::is_same_v<Source, EnvLog> || std::is_same_v<Source, EnvExp>) {
        return source.values->size();
    } else {
        const auto e = norvix::asNode(source);
        return int(long(e.rows()) * e.cols());
    }
}

// The values of the source into the vector: its length and orientation (a two-dimensional source
// throws the vector library's orientation error), no combination.
template <class Source>
void assignValues(norvix::Vector<float>& target, const Source& source) {
    if constexpr (std::is_same_v<Source, EnvLog> || std::is_same_v<Source, EnvExp>) {
        const norvix::Vector<float>& values = *source.values;
        if (&values == &target) {
            combineFunction(target.data(), target.data(), target.size(),
                            std::is_same_v<Source, EnvLog> ? Function::Log : Function::Exp, Combine::Copy);
            return;
        }
        target.setOrientation(values.isColumn());
        target.setText(false);
        target.resize(values.size());
        combineFunction(target.data(), values.data(), values.size(),
                        std::is_same_v<Source, EnvLog> ? Function::Log : Function::Exp, Combine::Copy);
    } else {
        target = source;
    }
}

// target[k] = target[k] (op) source[k] over the target's length; the caller checked the source's.
template <class Source>
void combineValues(norvix::Vector<float>& target, const Source& source, Combine op) {
    const int n = target.size();
    float* const part = target.data();
    if constexpr (std::is_same_v<Source, EnvLog> || std::is_same_v<Source, EnvExp>) {
        combineFunction(part, source.values->data(), n,
                        std::is_same_v<Source, EnvLog> ? Function::Log : Function::Exp, op);
    } else {
        const auto e = norvix::asNode(source);
        for (int k = 0; k < n; ++k) {
            const float value = float(e.template at<false>(k));
            switch (op) {
                case Combine::Add: part[k] += value; break;
                case Combine::Sub: part[k] -= value; break;
                case Combine::Mul: part[k] *= value; break;
                case Combine::Div: part[k] /= value; break;
                case Combine::Copy: part[k] = value; break;
            }
        }
    }
}

// What only amplitude components carry.
template <bool IS_PHASE>
struct Domain {
    uint8_t mIsLog = 0;
    float mEnergyNormFact = 0.0f;
};
template <>
struct Domain<true> {};

}  // namespace envcomponent_detail

template <bool IS_PHASE = false>
class EnvComponent : public envcomponent_detail::Domain<IS_PHASE> {
public:
    EnvComponent() = default;
    // Copies never share the values' storage; the target keeps its own.
    EnvComponent(const EnvComponent& other) { *this = other; }
    EnvComponent& operator=(const EnvComponent& other) {
        if (this == &other) return *this;
        mvPart = other.mvPart;
        mCont = other.mCont;
        if constexpr (!IS_PHASE) {
            this->mIsLog = other.mIsLog;
            this->mEnergyNormFact = other.mEnergyNormFact;
        }
        return *this;
    }

    // Empties the component: no values (the text flag cleared, the storage kept, so that a
    // connected frame never allocates again), no parts.
    void clear() {
        mvPart.clear();
        mCont = 0;
    }

    // Replaces the values (a vector, a view, a formula, envLog or envExp; size and orientation
    // follow the source) and the parts. An amplitude component also takes its domain and the
    // energy factor; a factor of 1 or below FLT_EPSILON counts as not initialised and throws
    // KRVError, after the values, parts and domain were replaced.
    template <class Source>
    void assignComponent(const Source& source, int32_t parts, bool isLog, float energyNormFact)
        requires(!IS_PHASE)
    {
        envcomponent_detail::assignValues(mvPart, source);
        mCont = parts;
        this->mIsLog = isLog ? 1 : 0;
        if (std::fabs(energyNormFact - 1.0f) < FLT_EPSILON || energyNormFact < FLT_EPSILON)
            envcomponent_detail::fail("EnvComponent<IS_PHASE==false>::assignComponent::", "enerNormFact not initialized");
        this->mEnergyNormFact = energyNormFact;
    }
    template <class Source>
    void assignComponent(const Source& source, int32_t parts)
        requires(IS_PHASE)
    {
        envcomponent_detail::assignValues(mvPart, source);
        mCont = parts;
    }

    // Combines the values of the source into the component as the parts `bits`: an empty
    // component takes them as they are (whatever its domain), otherwise they are added (log) or
    // multiplied (linear) bin by bin. The source must hold at least as many values as the
    // component. Parts the component holds already throw.
    template <class Source>
    void addComponent(const Source& source, int32_t bits)
        requires(!IS_PHASE)
    {
        using namespace envcomponent_detail;
        constexpr const char* kPrefix = "EnvComponent<IS_PHASE==false>::addComponent::";
        if (bits & mCont) fail(kPrefix, " cannot add component that exists already \n");
        if (mCont == 0) {
            assignValues(mvPart, source);
        } else {
            if (sourceSize(source) < mvPart.size()) fail(kPrefix, kShortSource);
            combineValues(mvPart, source, this->mIsLog ? Combine::Add : Combine::Mul);
        }
        mCont += bits;
    }
    // The inverse: subtracts (log) or divides (linear); parts the component lacks throw.
    template <class Source>
    void remComponent(const Source& source, int32_t bits)
        requires(!IS_PHASE)
    {
        using namespace envcomponent_detail;
        constexpr const char* kPrefix = "EnvComponent<IS_PHASE==false>::remComponent::";
        if (bits & ~mCont) fail(kPrefix, " cannot remove component that is not present\n");
        if (sourceSize(source) < mvPart.size()) fail(kPrefix, kShortSource);
        combineValues(mvPart, source, this->mIsLog ? Combine::Sub : Combine::Div);
        mCont -= bits;
    }

    // The other component's values and parts; amplitudes are converted to this component's domain
    // first (the logarithm of linear values, the exponential of logarithms).
    void addComponent(const EnvComponent& other) {
        if constexpr (IS_PHASE) {
            using namespace envcomponent_detail;
            constexpr const char* kPrefix = "EnvComponent<true>::addComponent::";
            if (other.mCont & mCont) fail(kPrefix, " cannot add component that exists already \n");
            if (mCont == 0) {
                mvPart = other.mvPart;
            } else {
                if (other.mvPart.size() < mvPart.size()) fail(kPrefix, kShortSource);
                combineValues(mvPart, other.mvPart, Combine::Add);
            }
            mCont += other.mCont;
        } else {
            const int32_t bits = other.mCont;
            if (this->mIsLog == other.mIsLog) {
                addComponent(other.mvPart, bits);
            } else if (this->mIsLog) {
                addComponent(envLog(other.mvPart), bits);
            } else {
                addComponent(envExp(other.mvPart), bits);
            }
        }
    }
    void remComponent(const EnvComponent& other) {
        if constexpr (IS_PHASE) {
            using namespace envcomponent_detail;
            constexpr const char* kPrefix = "EnvComponent<IS_PHASE==true>::remComponent::";
            if (other.mCont & ~mCont) fail(kPrefix, " cannot remove component that is not present\n");
            if (other.mvPart.size() < mvPart.size()) fail(kPrefix, kShortSource);
            combineValues(mvPart, other.mvPart, Combine::Sub);
            mCont -= other.mCont;
        } else {
            const int32_t bits = other.mCont;
            if (this->mIsLog == other.mIsLog) {
                remComponent(other.mvPart, bits);
            } else if (this->mIsLog) {
                remComponent(envLog(other.mvPart), bits);
            } else {
                remComponent(envExp(other.mvPart), bits);
            }
        }
    }

    norvix::Vector<float> mvPart;  // one value per bin
    int32_t mCont = 0;             // parts contained, one bit per part; 15 is a complete envelope
};

namespace envcomponent_detail {
inline void checkMatch(const norvix::Vector<float>& a, int32_t aParts, const norvix::Vector<float>& b, int32_t bParts) {
    if (aParts != bParts || a.size() != b.size())
        fail("EnvComponent::remComponent::", " cannot subtract envelope components that do not match\n");
}
}  // namespace envcomponent_detail

// a - b bin by bin, as a formula for assignComponent, over two log-amplitude components with the
// same parts and length; -inf values count as -FLT_MAX, so that the differences stay finite.
inline auto operator-(const EnvComponent<false>& a, const EnvComponent<false>& b) {
    envcomponent_detail::checkMatch(a.mvPart, a.mCont, b.mvPart, b.mCont);
    if (!a.mIsLog || !b.mIsLog)
        envcomponent_detail::fail("operator-(const EnvComponent&, const EnvComponent&)",
                                  " can only be applied to amplitude components in log representation\n");
    return norvix::max(a.mvPart, -FLT_MAX) - norvix::max(b.mvPart, -FLT_MAX);
}

// a - b bin by bin for phase components with the same parts and length.
inline auto operator-(const EnvComponent<true>& a, const EnvComponent<true>& b) {
    envcomponent_detail::checkMatch(a.mvPart, a.mCont, b.mvPart, b.mCont);
    return a.mvPart - b.mvPart;
}
