// BackoffPolicy's delays: the capped exponential delay of an attempt, the
// same with a random spread, and the sum of the capped delays of all
// attempts.
#include <grove/grove.hpp>

#include "constants.hpp"

namespace dogwood {

using namespace grove;

namespace {

// min(self.base_delay * (2 ** (attempt - 1)), self.max_delay)
Ref capped(const Frame& f, PyObject* self, PyObject* attempt) {
    PyObject* min = builtin_only(f, K::min);
    if (min == nullptr) return {};
    Ref base = getattr(self, K::base_delay);
    if (!base) return {};
    Ref exponent = subtract(attempt, shared(S::one));
    if (!exponent) return {};
    Ref growth = Ref::steal(PyNumber_Power(k(K::growth), exponent, Py_None));
    if (!growth) return {};
    Ref delay = Ref::steal(PyNumber_Multiply(base, growth));
    if (!delay) return {};
    Ref cap = getattr(self, K::max_delay);
    if (!cap) return {};
    return call(min, delay.get(), cap.get());
}

}  // namespace

// def jittered_delay(self, attempt: int) -> float:
PyObject* jittered_delay(Frame& f) {
    namespace slot = slots::jittered_delay;
    Ref& delay = f[slot::delay];
    Ref& spread = f[slot::spread];
    f.line(124);  // delay = min(self.base_delay * (2 ** (attempt - 1)), self.max_delay)
    delay = TRY(capped(f, f[slot::self], f[slot::attempt]));
    f.line(125);  // spread = delay * self.jitter
    Ref jitter = TRY(getattr(f[slot::self], K::jitter));
    spread = TRY(Ref::steal(PyNumber_Multiply(delay, jitter)));
    f.line(126);  // return random.uniform(delay - spread, delay + spread)
    Ref random = TRY(load_global(f, K::random));
    Ref uniform = TRY(getattr(random, K::uniform));
    Ref low = TRY(subtract(delay, spread));
    Ref high = TRY(add(delay, spread));
    return TRY(call(uniform, low.get(), high.get())).release();
}

// def capped_delay(self, attempt: int) -> float:
PyObject* capped_delay(Frame& f) {
    namespace slot = slots::capped_delay;
    f.line(136);  // return min(self.base_delay * (2 ** (attempt - 1)), self.max_delay)
    return TRY(capped(f, f[slot::self], f[slot::attempt])).release();
}

// @property
// def delay_schedule(self) -> float:
//     return sum(self.capped_delay(i) for i in range(1, self.max_attempts + 1))
PyObject* delay_schedule(Frame& f) {
    namespace slot = slots::delay_schedule;
    f[slot::self] = TRY(new_cell(f[slot::self]));
    f.line(150);
    Ref attempts = TRY(getattr(PyCell_GET(f[slot::self].get()), K::max_attempts));
    Ref end = TRY(add(attempts, shared(S::one)));
    Ref numbers = TRY(call(reinterpret_cast<PyObject*>(&PyRange_Type), shared(S::one), end.get()));
    Ref it = TRY(iterate(numbers));
    Ref delays = TRY(make_genexpr(f, codes::delay_schedule_items, it, {f[slot::self].get()}));
    Ref total = Ref::borrow(shared(S::zero));
    Ref delay;
    // no periodic check: sum() has none (the generator's loop checks)
    while (TRUTH(next(delays, delay))) total = TRY(add(total, delay));
    return total.release();
}

//     (self.capped_delay(i) for i in range(1, self.max_attempts + 1))
Body delay_schedule_items(Frame& f) {
    namespace slot = slots::delay_schedule_items;
    for (;;) {
        f.line(150);
        Ref item;
        if (!CO_TRUTH(next(f[slot::dot0], item))) break;
        f[slot::i] = std::move(item);
        Ref delay;
        {
            Ref self = CO_TRY(load_cell(f[slot::self], K::self, CellKind::free));
            delay = CO_TRY(call_method(self, K::capped_delay, f[slot::i].get()));
        }
        Ref sent = co_yield std::move(delay);
        if (!sent) co_return f.fail();
        CO_CHECK(f.tick());
    }
    co_return Ref::none();
}

}  // namespace dogwood
