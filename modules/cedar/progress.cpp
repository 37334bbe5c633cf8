// class Progress: a progress record with a smoothed rate and a one-line
// status text.
#include <grove/grove.hpp>

#include "constants.hpp"

namespace cedar {

using namespace grove;

namespace {

// time.time(), through the module global `time`.
Ref now(Frame& f) {
    Ref module = load_global(f, K::time);
    if (!module) return {};
    return call_method(module, K::time);
}

// int(value)
Ref to_int(PyObject* value) { return Ref::steal(PyNumber_Long(value)); }

}  // namespace

// def __init__(self, label):
PyObject* progress_init(Frame& f) {
    namespace slot = slots::progress_init;
    Ref& self = f[slot::self];
    f.line(122);  // self.label = label
    CHECK(setattr(self, K::label, f[slot::label]));
    const int nones[][2] = {{123, K::started}, {124, K::remaining}, {125, K::updated}};
    for (const auto& [line, name] : nones) {
        f.line(line);  // self.<name> = None
        CHECK(setattr(self, name, Py_None));
    }
    f.line(126);  // self.rate = 0.0
    CHECK(setattr(self, K::rate, k(K::initial_rate)));
    f.line(127);
    CHECK(setattr(self, K::fraction, Py_None));
    f.line(128);
    CHECK(setattr(self, K::status, Py_None));
    Py_RETURN_NONE;
}

// def update(self, remaining, status):
PyObject* progress_update(Frame& f) {
    namespace slot = slots::progress_update;
    Ref& self = f[slot::self];
    Ref& remaining = f[slot::remaining];
    Ref& status = f[slot::status];
    Ref& current = f[slot::now];
    Ref& previous = f[slot::previous];
    Ref& previous_time = f[slot::previous_time];
    Ref& fall = f[slot::fall];
    Ref& elapsed = f[slot::elapsed];
    Ref& sample = f[slot::sample];
    f.line(131);  // now = time.time()
    current = TRY(now(f));
    f.line(134);  // if self.started is None:
    Ref started = TRY(getattr(self, K::started));
    if (started.get() == Py_None) {
        f.line(135);  // self.started = now
        CHECK(setattr(self, K::started, current));
        f.line(136);  // self.updated = now
        CHECK(setattr(self, K::updated, current));
        f.line(137);  // self.remaining = remaining
        CHECK(setattr(self, K::remaining, remaining));
        f.line(138);  // self.rate = 0.0
        CHECK(setattr(self, K::rate, k(K::initial_rate)));
        f.line(139);  // self.status = status
        CHECK(setattr(self, K::status, status));
        Py_RETURN_NONE;  // return
    }
    started.reset();
    f.line(143);  // previous = self.remaining
    previous = TRY(getattr(self, K::remaining));
    f.line(144);  // previous_time = self.updated
    previous_time = TRY(getattr(self, K::updated));
    f.line(146);  // if previous is not None and now > previous_time:
    if (previous.get() != Py_None && TRUTH(PyObject_RichCompareBool(current, previous_time, Py_GT))) {
        f.line(147);  // fall = previous - remaining
        fall = TRY(subtract(previous, remaining));
        f.line(148);  // elapsed = (now - previous_time) / 1
        Ref span = TRY(subtract(current, previous_time));
        elapsed = TRY(Ref::steal(PyNumber_TrueDivide(span, k(K::seconds_per_unit))));
        f.line(150);  // if fall > 0 and elapsed > 0:
        if (TRUTH(PyObject_RichCompareBool(fall, shared(S::zero), Py_GT)) &&
            TRUTH(PyObject_RichCompareBool(elapsed, shared(S::zero), Py_GT))) {
            f.line(151);  // sample = fall / elapsed
            sample = TRY(Ref::steal(PyNumber_TrueDivide(fall, elapsed)));
            f.line(152);  // self.rate = 0.7 * self.rate + 0.3 * sample
            Ref rate = TRY(getattr(self, K::rate));
            Ref kept = TRY(Ref::steal(PyNumber_Multiply(k(K::old_weight), rate)));
            Ref added = TRY(Ref::steal(PyNumber_Multiply(k(K::new_weight), sample)));
            Ref smoothed = TRY(add(kept, added));
            CHECK(setattr(self, K::rate, smoothed));
        } else {
            f.line(154);  // elif fall < 0:
            if (TRUTH(PyObject_RichCompareBool(fall, shared(S::zero), Py_LT))) {
                f.line(155);  // self.rate *= 0.7
                Ref rate = TRY(getattr(self, K::rate));
                rate = TRY(Ref::steal(PyNumber_InPlaceMultiply(rate, k(K::old_weight))));
                CHECK(setattr(self, K::rate, rate));
            }
        }
    }
    f.line(160);  // self.remaining = remaining
    CHECK(setattr(self, K::remaining, remaining));
    f.line(161);  // self.updated = now
    CHECK(setattr(self, K::updated, current));
    f.line(162);  // if status:
    if (TRUTH(PyObject_IsTrue(status))) {
        f.line(163);  // self.status = status
        CHECK(setattr(self, K::status, status));
    }
    Py_RETURN_NONE;
}

// def render(self):
PyObject* progress_render(Frame& f) {
    namespace slot = slots::progress_render;
    Ref& self = f[slot::self];
    Ref& remaining = f[slot::remaining];
    Ref& rate = f[slot::rate];
    Ref& started = f[slot::started];
    Ref& fraction = f[slot::fraction];
    Ref& status = f[slot::status];
    Ref& elapsed = f[slot::elapsed];
    Ref& eta = f[slot::eta];
    Ref& pieces = f[slot::pieces];
    f.line(170);  // remaining = getattr(self, "remaining", 0)
    remaining = TRY(getattr_default(self, K::remaining, shared(S::zero)));
    f.line(171);  // rate = getattr(self, "rate", 0.0)
    rate = TRY(getattr_default(self, K::rate, k(K::initial_rate)));
    f.line(172);  // started = getattr(self, "started", time.time())
    Ref first_time = TRY(now(f));
    started = TRY(getattr_default(self, K::started, first_time));
    first_time.reset();
    f.line(173);  // fraction = getattr(self, "fraction", None)
    fraction = TRY(getattr_default(self, K::fraction, Py_None));
    f.line(174);  // status = getattr(self, "status", None)
    status = TRY(getattr_default(self, K::status, Py_None));

    f.line(176);  // elapsed = timedelta(seconds=int(time.time() - started))
    Ref duration = TRY(load_global(f, K::timedelta));
    Ref current = TRY(now(f));
    Ref span = TRY(subtract(current, started));
    Ref seconds = TRY(to_int(span));
    elapsed = TRY(call_kw(duration, K::elapsed_kw, seconds.get()));

    f.line(178);  // if rate > 0.001:
    if (TRUTH(PyObject_RichCompareBool(rate, k(K::rate_floor), Py_GT))) {
        f.line(179);  // eta = timedelta(seconds=int(remaining / rate))
        duration = TRY(load_global(f, K::timedelta));
        Ref left = TRY(Ref::steal(PyNumber_TrueDivide(remaining, rate)));
        seconds = TRY(to_int(left));
        eta = TRY(call_kw(duration, K::eta_kw, seconds.get()));
    } else {
        f.line(181);  // eta = "estimating" if elapsed < timedelta(seconds=10) else "unknown"
        duration = TRY(load_global(f, K::timedelta));
        Ref warmup = TRY(call_kw(duration, K::eta_kw, PyTuple_GET_ITEM(k(K::warmup_args), 0)));
        bool early = TRUTH(PyObject_RichCompareBool(elapsed, warmup, Py_LT));
        eta = Ref::borrow(k(early ? K::estimating : K::unknown));
    }

    // pieces = ["progress", self.label, f"{remaining:,} left", status, f"elapsed {elapsed}", f"ETA {eta}",
    //           f"done {fraction:.0%}" if fraction else None]
    f.line(185);
    Ref label = TRY(getattr(self, K::label));
    f.line(186);
    Ref left = TRY(fstring(with_spec(remaining, K::count_spec), K::left_text));
    f.line(188);
    Ref elapsed_text = TRY(fstring(K::elapsed_text, elapsed));
    f.line(189);
    Ref eta_text = TRY(fstring(K::eta_text, eta));
    f.line(190);
    Ref done = TRUTH(PyObject_IsTrue(fraction)) ? TRY(fstring(K::done_text, with_spec(fraction, K::fraction_spec)))
                                                 : Ref::none();
    pieces = TRY(Ref::steal(PyList_New(7)));
    PyObject* items[7] = {k(K::progress_tag), label, left, status, elapsed_text, eta_text, done};
    for (int i = 0; i < 7; ++i) PyList_SET_ITEM(pieces.get(), i, Py_NewRef(items[i]));

    f.line(192);  // return " | ".join(piece for piece in pieces if piece)
    Ref it = TRY(Ref::steal(PyObject_GetIter(pieces)));
    Ref shown_pieces = TRY(make_genexpr(f, codes::render_genexpr, it));
    return TRY(Ref::steal(PyUnicode_Join(k(K::piece_sep), shown_pieces))).release();
}

// (piece for piece in pieces if piece)
Body render_genexpr(Frame& f) {
    namespace slot = slots::render_genexpr;
    for (;;) {
        f.line(192);
        Ref item;
        if (!CO_TRUTH(next(f[slot::dot0], item))) break;
        f[slot::piece] = std::move(item);
        if (CO_TRUTH(PyObject_IsTrue(f[slot::piece]))) {
            Ref sent = co_yield f[slot::piece].get();
            if (!sent) co_return f.fail();
        }
        CO_CHECK(f.tick());
    }
    co_return Ref::none();
}

}  // namespace cedar
