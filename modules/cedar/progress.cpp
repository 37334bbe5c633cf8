// class Progress: a progress record with a smoothed rate and a one-line
// status text.
#include "cedar.hpp"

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
    Ref& self = f[0];
    f.line(122);
    CHECK(setattr(self, K::label, f[1]));
    const int nones[][2] = {{123, K::started}, {124, K::remaining}, {125, K::updated}};
    for (const auto& [line, name] : nones) {
        f.line(line);
        CHECK(setattr(self, name, Py_None));
    }
    f.line(126);
    CHECK(setattr(self, K::rate, k(K::initial_rate)));
    f.line(127);
    CHECK(setattr(self, K::fraction, Py_None));
    f.line(128);
    CHECK(setattr(self, K::status, Py_None));
    Py_RETURN_NONE;
}

// def update(self, remaining, status):
//     now = time.time()
//     if self.started is None:
//         self.started = now; self.updated = now; self.remaining = remaining
//         self.rate = 0.0; self.status = status
//         return
//     previous = self.remaining
//     previous_time = self.updated
//     if previous is not None and now > previous_time:
//         fall = previous - remaining
//         elapsed = (now - previous_time) / 1
//         if fall > 0 and elapsed > 0:
//             sample = fall / elapsed
//             self.rate = 0.7 * self.rate + 0.3 * sample
//         elif fall < 0:
//             self.rate *= 0.7
//     self.remaining = remaining
//     self.updated = now
//     if status:
//         self.status = status
PyObject* progress_update(Frame& f) {
    Ref& self = f[0];
    Ref& remaining = f[1];
    Ref& status = f[2];
    Ref& current = f[3];
    Ref& previous = f[4];
    Ref& previous_time = f[5];
    Ref& fall = f[6];
    Ref& elapsed = f[7];
    Ref& sample = f[8];
    f.line(131);
    current = TRY(now(f));
    f.line(134);
    Ref started = TRY(getattr(self, K::started));
    if (started.get() == Py_None) {
        f.line(135);
        CHECK(setattr(self, K::started, current));
        f.line(136);
        CHECK(setattr(self, K::updated, current));
        f.line(137);
        CHECK(setattr(self, K::remaining, remaining));
        f.line(138);
        CHECK(setattr(self, K::rate, k(K::initial_rate)));
        f.line(139);
        CHECK(setattr(self, K::status, status));
        Py_RETURN_NONE;
    }
    started.reset();
    f.line(143);
    previous = TRY(getattr(self, K::remaining));
    f.line(144);
    previous_time = TRY(getattr(self, K::updated));
    f.line(146);
    if (previous.get() != Py_None && TRUTH(PyObject_RichCompareBool(current, previous_time, Py_GT))) {
        f.line(147);
        fall = TRY(subtract(previous, remaining));
        f.line(148);
        Ref span = TRY(subtract(current, previous_time));
        elapsed = TRY(Ref::steal(PyNumber_TrueDivide(span, k(K::seconds_per_unit))));
        f.line(150);
        if (TRUTH(PyObject_RichCompareBool(fall, shared(S::zero), Py_GT)) &&
            TRUTH(PyObject_RichCompareBool(elapsed, shared(S::zero), Py_GT))) {
            f.line(151);
            sample = TRY(Ref::steal(PyNumber_TrueDivide(fall, elapsed)));
            f.line(152);
            Ref rate = TRY(getattr(self, K::rate));
            Ref kept = TRY(Ref::steal(PyNumber_Multiply(k(K::old_weight), rate)));
            Ref added = TRY(Ref::steal(PyNumber_Multiply(k(K::new_weight), sample)));
            Ref smoothed = TRY(add(kept, added));
            CHECK(setattr(self, K::rate, smoothed));
        } else {
            f.line(154);
            if (TRUTH(PyObject_RichCompareBool(fall, shared(S::zero), Py_LT))) {
                f.line(155);
                Ref rate = TRY(getattr(self, K::rate));
                rate = TRY(Ref::steal(PyNumber_InPlaceMultiply(rate, k(K::old_weight))));
                CHECK(setattr(self, K::rate, rate));
            }
        }
    }
    f.line(160);
    CHECK(setattr(self, K::remaining, remaining));
    f.line(161);
    CHECK(setattr(self, K::updated, current));
    f.line(162);
    if (TRUTH(PyObject_IsTrue(status))) {
        f.line(163);
        CHECK(setattr(self, K::status, status));
    }
    Py_RETURN_NONE;
}

// def render(self):
//     remaining = getattr(self, "remaining", 0)
//     rate = getattr(self, "rate", 0.0)
//     started = getattr(self, "started", time.time())
//     fraction = getattr(self, "fraction", None)
//     status = getattr(self, "status", None)
//     elapsed = timedelta(seconds=int(time.time() - started))
//     if rate > 0.001:
//         eta = timedelta(seconds=int(remaining / rate))
//     else:
//         eta = "estimating" if elapsed < timedelta(seconds=10) else "unknown"
//     pieces = ["progress", self.label, f"{remaining:,} left", status, f"elapsed {elapsed}", f"ETA {eta}",
//               f"done {fraction:.0%}" if fraction else None]
//     return " | ".join(piece for piece in pieces if piece)
PyObject* progress_render(Frame& f) {
    Ref& self = f[0];
    Ref& remaining = f[1];
    Ref& rate = f[2];
    Ref& started = f[3];
    Ref& fraction = f[4];
    Ref& status = f[5];
    Ref& elapsed = f[6];
    Ref& eta = f[7];
    Ref& pieces = f[8];
    f.line(170);
    remaining = TRY(getattr_default(self, K::remaining, shared(S::zero)));
    f.line(171);
    rate = TRY(getattr_default(self, K::rate, k(K::initial_rate)));
    f.line(172);
    Ref first_time = TRY(now(f));
    started = TRY(getattr_default(self, K::started, first_time));
    first_time.reset();
    f.line(173);
    fraction = TRY(getattr_default(self, K::fraction, Py_None));
    f.line(174);
    status = TRY(getattr_default(self, K::status, Py_None));

    f.line(176);
    Ref duration = TRY(load_global(f, K::timedelta));
    Ref current = TRY(now(f));
    Ref span = TRY(subtract(current, started));
    Ref seconds = TRY(to_int(span));
    elapsed = TRY(call_kw(duration, K::elapsed_kw, seconds.get()));

    f.line(178);
    if (TRUTH(PyObject_RichCompareBool(rate, k(K::rate_floor), Py_GT))) {
        f.line(179);
        duration = TRY(load_global(f, K::timedelta));
        Ref left = TRY(Ref::steal(PyNumber_TrueDivide(remaining, rate)));
        seconds = TRY(to_int(left));
        eta = TRY(call_kw(duration, K::eta_kw, seconds.get()));
    } else {
        f.line(181);
        duration = TRY(load_global(f, K::timedelta));
        Ref warmup = TRY(call_kw(duration, K::eta_kw, PyTuple_GET_ITEM(k(K::warmup_args), 0)));
        bool early = TRUTH(PyObject_RichCompareBool(elapsed, warmup, Py_LT));
        eta = Ref::borrow(k(early ? K::estimating : K::unknown));
    }

    f.line(185);
    Ref label = TRY(getattr(self, K::label));
    f.line(186);
    Ref count = TRY(format(remaining, k(K::count_spec)));
    Ref left = TRY(join(k(K::empty), {count, k(K::left_text)}));
    f.line(188);
    Ref shown = TRY(format(elapsed, k(K::empty)));
    Ref elapsed_text = TRY(join(k(K::empty), {k(K::elapsed_text), shown}));
    f.line(189);
    shown = TRY(format(eta, k(K::empty)));
    Ref eta_text = TRY(join(k(K::empty), {k(K::eta_text), shown}));
    f.line(190);
    Ref done;
    if (TRUTH(PyObject_IsTrue(fraction))) {
        shown = TRY(format(fraction, k(K::fraction_spec)));
        done = TRY(join(k(K::empty), {k(K::done_text), shown}));
    } else {
        done = Ref::none();
    }
    pieces = TRY(Ref::steal(PyList_New(7)));
    PyObject* items[7] = {k(K::progress_tag), label, left, status, elapsed_text, eta_text, done};
    for (int i = 0; i < 7; ++i) PyList_SET_ITEM(pieces.get(), i, Py_NewRef(items[i]));

    f.line(192);
    Ref it = TRY(Ref::steal(PyObject_GetIter(pieces)));
    Ref shown_pieces = TRY(make_genexpr(f, render_genexpr_code, it));
    return TRY(Ref::steal(PyUnicode_Join(k(K::piece_sep), shown_pieces))).release();
}

// (piece for piece in <iterator> if piece)
Body render_genexpr(Frame& f) {
    for (;;) {
        f.line(192);
        Ref item;
        if (!CO_TRUTH(next(f[0], item))) break;
        f[1] = std::move(item);
        if (CO_TRUTH(PyObject_IsTrue(f[1]))) {
            Ref sent = co_yield f[1].get();
            if (!sent) co_return f.fail();
        }
        CO_CHECK(f.tick());
    }
    co_return Ref::none();
}

}  // namespace cedar
