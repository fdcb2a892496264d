// The FFT service over FFTW. Each plan owns FFTW plans of one length and precision made on its own
// scratch arrays, and every transform runs there: the caller's data are copied in and converted to the
// packed layout on the way out. FFTW then always sees the same aligned arrays, so a given input gives
// the same output samples whatever the alignment of the caller's buffers and whichever plan serves it.
// The FFTW plans themselves belong to the length's cache entry: every plan of that length runs them on
// its own arrays through FFTW's new-array calls (arrays of the same alignment, so the same operations),
// and each is made when a transform first needs it: planning takes far longer than a transform, and
// most callers only ever run one direction of one kind.
//
// Entries and plans are only ever added, never removed, so finding an entry and taking a free plan need
// no lock: a plan is taken by setting its busy flag. The cache mutex guards the making of an entry, an
// entry's mutex the making of a further plan of that length; transforms run outside every lock.
#include "dsp/spekra_fft.h"

#include <fftw3.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>
#include <type_traits>

#include "dsp/krv_window.h"
#include "platform/cpu_features.h"
#include "platform/sync.h"

namespace spekra {

namespace {

using krv::platform::Mutex;

// FFTW's planner is not thread-safe: every plan creation and destruction, of either precision, runs
// under this one mutex. It is taken inside the cache mutex or an entry mutex, never the other way round.
Mutex& plannerMutex() {
    static Mutex* const mutex = new Mutex;  // never destroyed: handles may be released during exit
    return *mutex;
}

template <typename T>
struct Fftw;

template <>
struct Fftw<float> {
    using PlanType = fftwf_plan;
    static constexpr int kPrecision = PlanHandle::kSingle;
    static float* allocate(std::size_t count) { return static_cast<float*>(fftwf_malloc(count * sizeof(float))); }
    static void release(float* p) { fftwf_free(p); }
    static PlanType realForward(int n, float* in, float* out) {
        return fftwf_plan_dft_r2c_1d(n, in, reinterpret_cast<fftwf_complex*>(out), FFTW_ESTIMATE);
    }
    static PlanType realInverse(int n, float* in, float* out) {
        return fftwf_plan_dft_c2r_1d(n, reinterpret_cast<fftwf_complex*>(in), out, FFTW_ESTIMATE);
    }
    static PlanType complex(int n, float* in, float* out, int sign) {
        return fftwf_plan_dft_1d(n, reinterpret_cast<fftwf_complex*>(in), reinterpret_cast<fftwf_complex*>(out),
                                 sign, FFTW_ESTIMATE);
    }
    static void executeForward(PlanType p, float* in, float* out) {
        fftwf_execute_dft_r2c(p, in, reinterpret_cast<fftwf_complex*>(out));
    }
    static void executeInverse(PlanType p, float* in, float* out) {
        fftwf_execute_dft_c2r(p, reinterpret_cast<fftwf_complex*>(in), out);
    }
    static void executeComplex(PlanType p, float* in, float* out) {
        fftwf_execute_dft(p, reinterpret_cast<fftwf_complex*>(in), reinterpret_cast<fftwf_complex*>(out));
    }
    static int alignmentOf(float* p) { return fftwf_alignment_of(p); }
    static void destroy(PlanType p) {
        if (p) fftwf_destroy_plan(p);
    }
    // 1/n rounded to single precision first, as every caller of the single-precision inverse expects.
    static float inverseScale(int n) { return static_cast<float>(1.0 / n); }
};

template <>
struct Fftw<double> {
    using PlanType = fftw_plan;
    static constexpr int kPrecision = PlanHandle::kDouble;
    static double* allocate(std::size_t count) { return static_cast<double*>(fftw_malloc(count * sizeof(double))); }
    static void release(double* p) { fftw_free(p); }
    static PlanType realForward(int n, double* in, double* out) {
        return fftw_plan_dft_r2c_1d(n, in, reinterpret_cast<fftw_complex*>(out), FFTW_ESTIMATE);
    }
    static PlanType realInverse(int n, double* in, double* out) {
        return fftw_plan_dft_c2r_1d(n, reinterpret_cast<fftw_complex*>(in), out, FFTW_ESTIMATE);
    }
    static PlanType complex(int n, double* in, double* out, int sign) {
        return fftw_plan_dft_1d(n, reinterpret_cast<fftw_complex*>(in), reinterpret_cast<fftw_complex*>(out), sign,
                                FFTW_ESTIMATE);
    }
    static void executeForward(PlanType p, double* in, double* out) {
        fftw_execute_dft_r2c(p, in, reinterpret_cast<fftw_complex*>(out));
    }
    static void executeInverse(PlanType p, double* in, double* out) {
        fftw_execute_dft_c2r(p, reinterpret_cast<fftw_complex*>(in), out);
    }
    static void executeComplex(PlanType p, double* in, double* out) {
        fftw_execute_dft(p, reinterpret_cast<fftw_complex*>(in), reinterpret_cast<fftw_complex*>(out));
    }
    static int alignmentOf(double* p) { return fftw_alignment_of(p); }
    static void destroy(PlanType p) {
        if (p) fftw_destroy_plan(p);
    }
    static double inverseScale(int n) { return 1.0 / n; }
};

template <typename T>
struct SizeEntry;

// The four transforms a plan can run.
enum class Need { RealForward, RealInverse, ComplexForward, ComplexInverse };

// The prepared transforms of one length and precision, used by one caller at a time.
template <typename T>
struct Plan {
    using Engine = Fftw<T>;
    using PlanType = typename Engine::PlanType;

    SizeEntry<T>* owner = nullptr;
    std::atomic<bool> busy{false};
    std::atomic<Plan*> next{nullptr};  // the entry's plans, in creation order
    int n = 0;
    // Two scratch arrays of n complex values each. The real transforms use `in` for the n samples
    // and `out` for the n/2 + 1 bins; the inverse goes from `out` back to `in`.
    T* in = nullptr;
    T* out = nullptr;

    Plan() = default;
    Plan(const Plan&) = delete;
    Plan& operator=(const Plan&) = delete;

    // Null when FFTW will not make the plan of the first need or memory runs out; nothing is left
    // behind then.
    static Plan* create(SizeEntry<T>* owner, int n, Need first);
    // Makes the entry's FFTW plan of a need unless it is there; false when FFTW will not make it.
    bool prepare(Need need);
    PlanType transform(Need need) const;

    // Marks the plan busy when it was free; the acquire pairs with giveBack's release, so the
    // scratch arrays are handed over whole between threads.
    bool tryTake() { return !busy.load(std::memory_order_relaxed) && !busy.exchange(true, std::memory_order_acquire); }
    void giveBack() { busy.store(false, std::memory_order_release); }

    void forwardReal(const T* a, T* b);
    void forwardRealOfProduct(const T* x, const T* w, int count, T* b);
    void unpackForward(T* b) const;
    void inverseReal(T* a, T* b);
    void inverseRealWindowed(T* data, const T* w, int count);
    void forwardComplex(const T* a, T* b);
    void inverseComplex(T* a, const T* b);
};

// The cache entry of one length. Its plans are only ever appended and live as long as the process,
// so callers look for a free one without a lock; the mutex serialises the making of further plans.
// Its users are the callers holding one of its plans, that is its busy plans.
template <typename T>
struct SizeEntry {
    Mutex mutex;
    int n = 0;
    std::atomic<Plan<T>*> plans{nullptr};
    // The FFTW plans of this length, by need; made under the planner mutex, published with release.
    std::atomic<typename Fftw<T>::PlanType> transforms[4] = {};
    SizeEntry* next = nullptr;  // the cache's entries, newest first; fixed before the entry is published

    Plan<T>* takeFreePlan() {
        for (Plan<T>* p = plans.load(std::memory_order_acquire); p; p = p->next.load(std::memory_order_acquire)) {
            if (p->tryTake()) return p;
        }
        return nullptr;
    }
    // Under the mutex.
    void append(Plan<T>* plan) {
        std::atomic<Plan<T>*>* tail = &plans;
        while (Plan<T>* p = tail->load(std::memory_order_acquire)) tail = &p->next;
        tail->store(plan, std::memory_order_release);
    }
};

// One cache per precision. Made on first use and never destroyed: a handle may still hold a plan when
// the process exits, and exit must neither wait for it nor free what it points to.
template <typename T>
struct PlanCache {
    // Entries are only ever added at the front and live as long as the process, so a lookup walks the
    // list without a lock; the mutex serialises the making of new entries.
    Mutex mutex;
    std::atomic<SizeEntry<T>*> entries{nullptr};

    SizeEntry<T>* find(int n) const {
        SizeEntry<T>* entry = entries.load(std::memory_order_acquire);
        while (entry && entry->n != n) entry = entry->next;
        return entry;
    }

    // The entry of length n, made with its first plan when there is none. Null on failure, and then
    // nothing was added.
    SizeEntry<T>* findOrAdd(int n, Need first) {
        std::lock_guard<Mutex> lock(mutex);
        if (SizeEntry<T>* entry = find(n)) return entry;  // another thread may have made it meanwhile
        SizeEntry<T>* entry = new (std::nothrow) SizeEntry<T>;
        if (!entry) return nullptr;
        entry->n = n;
        Plan<T>* plan = Plan<T>::create(entry, n, first);
        if (!plan) {
            delete entry;
            return nullptr;
        }
        entry->plans.store(plan, std::memory_order_relaxed);
        entry->next = entries.load(std::memory_order_relaxed);
        entries.store(entry, std::memory_order_release);
        return entry;
    }

    static PlanCache& instance() {
        static PlanCache* const cache = new PlanCache;
        return *cache;
    }
};

template <typename T>
Plan<T>* Plan<T>::create(SizeEntry<T>* owner, int n, Need first) {
    if (n <= 0) return nullptr;
    Plan* plan = new (std::nothrow) Plan;
    if (!plan) return nullptr;
    plan->owner = owner;
    plan->n = n;
    const std::size_t scratch = 2 * static_cast<std::size_t>(n);
    {
        std::lock_guard<Mutex> planner(plannerMutex());
        plan->in = Engine::allocate(scratch);
        plan->out = Engine::allocate(scratch);
    }
    if (plan->in && plan->out && plan->prepare(first)) return plan;
    std::lock_guard<Mutex> planner(plannerMutex());
    Engine::release(plan->in);
    Engine::release(plan->out);
    delete plan;
    return nullptr;
}

// Plans on this plan's arrays, which it holds (FFTW_ESTIMATE leaves them alone anyway). The planner
// mutex serialises FFTW's planner and the making of the entry's plans.
template <typename T>
bool Plan<T>::prepare(Need need) {
    std::atomic<PlanType>& slot = owner->transforms[static_cast<int>(need)];
    if (slot.load(std::memory_order_acquire)) return true;
    std::lock_guard<Mutex> planner(plannerMutex());
    if (slot.load(std::memory_order_relaxed)) return true;  // another plan of the length made it meanwhile
    PlanType made = nullptr;
    switch (need) {
        case Need::RealForward: made = Engine::realForward(n, in, out); break;
        case Need::RealInverse: made = Engine::realInverse(n, out, in); break;
        case Need::ComplexForward: made = Engine::complex(n, in, out, FFTW_FORWARD); break;
        case Need::ComplexInverse: made = Engine::complex(n, in, out, FFTW_BACKWARD); break;
    }
    slot.store(made, std::memory_order_release);
    return made != nullptr;
}

// Only after prepare(need) gave true.
template <typename T>
typename Plan<T>::PlanType Plan<T>::transform(Need need) const {
    return owner->transforms[static_cast<int>(need)].load(std::memory_order_acquire);
}

// FFTW's r2c gives bins 0 .. n/2 as complex values; the packed layout keeps the n real numbers among
// them, with the real Nyquist value (even n) or the last imaginary part (odd n) in element 1.
template <typename T>
void Plan<T>::forwardReal(const T* a, T* b) {
    std::memcpy(in, a, n * sizeof(T));
    Engine::executeForward(transform(Need::RealForward), in, out);
    unpackForward(b);
}

// Element-wise loops around the transforms. Each value is one rounding whatever the vector width,
// so the single-precision forms may use the wider registers where the processor has them.
template <typename T>
void multiplyInto(T* __restrict out, const T* __restrict x, const T* __restrict w, int count) {
    for (int j = 0; j < count; ++j) out[j] = x[j] * w[j];
}

KRV_WIDE_CLONES void multiplyInto(float* __restrict out, const float* __restrict x, const float* __restrict w,
                                  int count) {
    for (int j = 0; j < count; ++j) out[j] = x[j] * w[j];
}

template <typename T>
void scaleInto(T* __restrict out, const T* __restrict x, T scale, int count) {
    for (int j = 0; j < count; ++j) out[j] = x[j] * scale;
}

KRV_WIDE_CLONES void scaleInto(float* __restrict out, const float* __restrict x, float scale, int count) {
    for (int j = 0; j < count; ++j) out[j] = x[j] * scale;
}

// The product is formed straight in the scratch array, not in the caller's buffer first. Where b
// has the alignment of the plan's output array, the plan writes its bins straight into b (the same
// plan on arrays of the same alignment: the same operations) and only the Nyquist value moves.
template <typename T>
void Plan<T>::forwardRealOfProduct(const T* x, const T* w, int count, T* b) {
    multiplyInto(in, x, w, count);
    std::fill(in + count, in + n, T(0));
    if (Engine::alignmentOf(b) == Engine::alignmentOf(out)) {
        Engine::executeForward(transform(Need::RealForward), in, b);
        if (n > 1) b[1] = b[n];  // the last bin's real (even n) or imaginary (odd n) part
        return;
    }
    Engine::executeForward(transform(Need::RealForward), in, out);
    unpackForward(b);
}

template <typename T>
void Plan<T>::unpackForward(T* b) const {
    b[0] = out[0];
    if (n == 1) return;
    if (n % 2 == 0) {
        const int half = n / 2;
        b[1] = out[2 * half];
        std::memcpy(b + 2, out + 2, (n - 2) * sizeof(T));
    } else {
        const int m = (n - 1) / 2;
        b[1] = out[2 * m + 1];
        std::memcpy(b + 2, out + 2, (n - 3) * sizeof(T));
        b[n - 1] = out[2 * m];
    }
}

template <typename T>
void Plan<T>::inverseReal(T* a, T* b) {
    out[0] = b[0];
    out[1] = 0;
    if (n % 2 == 0) {
        const int half = n / 2;
        std::memcpy(out + 2, b + 2, (n - 2) * sizeof(T));
        out[2 * half] = b[1];
        out[2 * half + 1] = 0;
    } else if (n >= 3) {
        // Move bin m's imaginary part to the end, in b itself: b then holds bins 1 .. m in order.
        std::rotate(b + 1, b + 2, b + n);
        std::memcpy(out + 2, b + 1, (n - 1) * sizeof(T));
    }
    Engine::executeInverse(transform(Need::RealInverse), out, in);
    scaleInto(a, in, Engine::inverseScale(n), n);
}

// Each sample is scaled, then windowed: two roundings in the order of the separate passes.
KRV_WIDE_CLONES void scaleWindowInto(float* __restrict out, const float* __restrict x, float scale,
                                     const float* __restrict w, int count, int n) {
    for (int j = 0; j < count; ++j) {
        const float scaled = x[j] * scale;
        out[j] = scaled * w[j];
    }
    for (int j = count; j < n; ++j) out[j] = x[j] * scale;
}

// Where data has the alignment of the plan's input array, the plan reads the bins straight from
// data (laid out there as FFTW wants them) instead of a copy, and the scaling and the window take
// one pass. Elsewhere the plain inverse runs, then the window.
template <typename T>
void Plan<T>::inverseRealWindowed(T* data, const T* w, int count) {
    if (n % 2 != 0 || Engine::alignmentOf(data) != Engine::alignmentOf(out)) {
        inverseReal(data, data);
        applyWindow(data, w, count);
        return;
    }
    data[n] = data[1];
    data[n + 1] = 0;
    data[1] = 0;
    Engine::executeInverse(transform(Need::RealInverse), data, in);
    scaleWindowInto(data, in, Engine::inverseScale(n), w, count, n);
}

template <typename T>
void Plan<T>::forwardComplex(const T* a, T* b) {
    const std::size_t count = 2 * static_cast<std::size_t>(n);
    std::memcpy(in, a, count * sizeof(T));
    Engine::executeComplex(transform(Need::ComplexForward), in, out);
    std::memcpy(b, out, count * sizeof(T));
}

template <typename T>
void Plan<T>::inverseComplex(T* a, const T* b) {
    const std::size_t count = 2 * static_cast<std::size_t>(n);
    std::memcpy(in, b, count * sizeof(T));
    Engine::executeComplex(transform(Need::ComplexInverse), in, out);
    const T scale = Engine::inverseScale(n);
    for (std::size_t j = 0; j < count; ++j) a[j] = out[j] * scale;
}

// Takes a free plan of length n from the cache, making the entry or a further plan when needed.
// Lock order, where locks are taken at all: the cache mutex or an entry mutex, then the planner mutex.
template <typename T>
Plan<T>* takePlan(int n, Need need) {
    // The plan this thread used last: taking it again keeps its scratch arrays in this core's cache.
    static thread_local Plan<T>* lastUsed = nullptr;
    SizeEntry<T>* entry = PlanCache<T>::instance().find(n);
    if (!entry) {
        entry = PlanCache<T>::instance().findOrAdd(n, need);
        if (!entry) return nullptr;
    }
    Plan<T>* plan = nullptr;
    if (lastUsed && lastUsed->owner == entry && lastUsed->tryTake()) {
        plan = lastUsed;
    } else {
        plan = entry->takeFreePlan();
    }
    if (!plan) {
        std::lock_guard<Mutex> lock(entry->mutex);
        plan = entry->takeFreePlan();  // one may have come free meanwhile
        if (!plan) {
            plan = Plan<T>::create(entry, n, need);
            if (!plan) return nullptr;
            plan->busy.store(true, std::memory_order_relaxed);
            entry->append(plan);
        }
    }
    lastUsed = plan;
    return plan;
}

void giveBackHeld(PlanHandle* handle) {
    if (handle->plan) {
        if (handle->precision == PlanHandle::kSingle) {
            static_cast<Plan<float>*>(handle->plan)->giveBack();
        } else {
            static_cast<Plan<double>*>(handle->plan)->giveBack();
        }
    }
    handle->plan = nullptr;
    handle->precision = PlanHandle::kNothing;
    handle->length = 0;
}

enum class Kind { Real, Complex };

// The failing kind and length of the test view, per thread; length 0 for none.
thread_local Kind tFailingKind = Kind::Real;
thread_local int tFailingLength = 0;

template <Kind K>
Need needOf(int direction) {
    if constexpr (K == Kind::Real) {
        return direction == 1 ? Need::RealForward : Need::RealInverse;
    } else {
        return direction == 1 ? Need::ComplexForward : Need::ComplexInverse;
    }
}

template <typename T, Kind K>
void run(Plan<T>* plan, T* a, T* b, int direction) {
    if constexpr (K == Kind::Real) {
        if (direction == 1) {
            plan->forwardReal(a, b);
        } else {
            plan->inverseReal(a, b);
        }
    } else {
        if (direction == 1) {
            plan->forwardComplex(a, b);
        } else {
            plan->inverseComplex(a, b);
        }
    }
}

// Runs job(plan) on a plan of length n, with the FFTW plan of the need made: the handle's, or one
// taken from the cache for this call.
template <typename T, Kind K, class Job>
bool withPlan(int n, Need need, PlanHandle* handle, Job job) {
    if (n == tFailingLength && K == tFailingKind) return false;
    if (!handle) {
        Plan<T>* plan = takePlan<T>(n, need);
        if (!plan) return false;
        const bool ready = plan->prepare(need);
        if (ready) job(plan);
        plan->giveBack();
        return ready;
    }
    if (!(handle->plan && handle->precision == Fftw<T>::kPrecision && handle->length == n)) {
        giveBackHeld(handle);
        Plan<T>* plan = takePlan<T>(n, need);
        if (!plan) return false;
        handle->plan = plan;
        handle->precision = Fftw<T>::kPrecision;
        handle->length = n;
    }
    Plan<T>* plan = static_cast<Plan<T>*>(handle->plan);
    if (!plan->prepare(need)) return false;
    job(plan);
    return true;
}

template <typename T, Kind K>
bool transform(T* a, T* b, int n, int direction, PlanHandle* handle) {
    if ((direction != 1 && direction != -1) || n <= 0 || !a || !b) return false;
    return withPlan<T, K>(n, needOf<K>(direction), handle, [&](Plan<T>* plan) { run<T, K>(plan, a, b, direction); });
}

template <typename T>
std::vector<testing::EntryView> viewOf() {
    std::vector<testing::EntryView> views;
    for (SizeEntry<T>* entry = PlanCache<T>::instance().entries.load(std::memory_order_acquire); entry;
         entry = entry->next) {
        testing::EntryView view{entry->n, 0, 0};
        for (Plan<T>* p = entry->plans.load(std::memory_order_acquire); p; p = p->next.load(std::memory_order_acquire)) {
            ++view.plans;
            if (p->busy.load(std::memory_order_acquire)) ++view.users;
        }
        views.push_back(view);
    }
    return views;
}

}  // namespace

PlanHandle* newPlanHandle() { return new (std::nothrow) PlanHandle; }

void releasePlanHandle(PlanHandle* handle) {
    if (handle) giveBackHeld(handle);
}

void deletePlanHandle(PlanHandle* handle) {
    if (!handle) return;
    giveBackHeld(handle);
    delete handle;
}

bool realfft(float* a, float* b, int n, int direction, PlanHandle* handle) {
    return transform<float, Kind::Real>(a, b, n, direction, handle);
}

bool realfftOfProduct(const float* x, const float* w, int count, int n, float* b, PlanHandle* handle) {
    if (n <= 0 || count < 0 || count > n || (count > 0 && (!x || !w)) || !b) return false;
    return withPlan<float, Kind::Real>(n, Need::RealForward, handle,
                                       [&](Plan<float>* plan) { plan->forwardRealOfProduct(x, w, count, b); });
}

bool realInverseWindowed(float* data, int n, const float* w, int count, PlanHandle* handle) {
    if (n <= 0 || count < 0 || count > n || (count > 0 && !w) || !data) return false;
    return withPlan<float, Kind::Real>(n, Need::RealInverse, handle,
                                       [&](Plan<float>* plan) { plan->inverseRealWindowed(data, w, count); });
}

bool complexfft(float* a, float* b, int n, int direction, PlanHandle* handle) {
    return transform<float, Kind::Complex>(a, b, n, direction, handle);
}

bool realfft_double(double* a, double* b, int n, int direction, PlanHandle* handle) {
    return transform<double, Kind::Real>(a, b, n, direction, handle);
}

bool complexfft_double(double* a, double* b, int n, int direction, PlanHandle* handle) {
    return transform<double, Kind::Complex>(a, b, n, direction, handle);
}

std::vector<testing::EntryView> testing::cacheEntries(int precision) {
    return precision == PlanHandle::kDouble ? viewOf<double>() : viewOf<float>();
}

void testing::failTransforms(bool complex, int n) {
    tFailingKind = complex ? Kind::Complex : Kind::Real;
    tFailingLength = n;
}

}  // namespace spekra
