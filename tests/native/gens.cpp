// The generators and coroutines of grove_probe; each mirrors its twin in
// probe.py line by line.
#include "constants.hpp"
#include "probe.hpp"

namespace probe {

using namespace grove;

// i = 0; while i < n: sent = yield i; i = sent if sent is not None else i + 1
Body count_up(Frame& f) {
    Ref& n = f[0];
    Ref& i = f[1];
    Ref& sent = f[2];
    f.line(168);
    i = Ref::borrow(shared(S::zero));
    for (;;) {
        f.line(169);
        if (!CO_TRUTH(PyObject_RichCompareBool(i, n, Py_LT))) break;
        f.line(170);
        sent = co_yield i.get();
        if (!sent) co_return f.fail();
        f.line(171);
        if (sent.get() != Py_None) {
            f.line(172);
            i = sent.copy();
        } else {
            f.line(174);
            i = CO_TRY(add_inplace(i, shared(S::one)));
        }
        f.line(169);
        CO_CHECK(f.tick());
    }
    f.line(175);
    co_return Ref::borrow(k(K::done));
}

// try: yield 1; yield 2 finally: log.append("closed")
Body guarded(Frame& f) {
    f.line(179);
    bool failed = false;
    f.line(180);
    Ref sent = co_yield shared(S::one);
    if (!sent) {
        failed = true;
    } else {
        f.line(181);
        sent = co_yield k(K::two);
        failed = !sent;
    }
    if (failed) {
        f.fail();
        Handler h;
        f.line(183);
        Ref done = CO_TRY(call_method(f[0], K::append, k(K::closed_text)));
        co_return h.reraise();
    }
    f.line(183);
    Ref done = CO_TRY(call_method(f[0], K::append, k(K::closed_text)));
    co_return Ref::none();
}

PyObject* evens(Frame& f) {
    f.line(187);
    Ref it = TRY(Ref::steal(PyObject_GetIter(f[0])));
    return TRY(make_genexpr(f, evens_genexpr_code, it)).release();
}

// (x for x in <iterator> if x % 2 == 0)
Body evens_genexpr(Frame& f) {
    for (;;) {
        f.line(187);
        Ref item;
        if (!CO_TRUTH(next(f[0], item))) break;
        f[1] = std::move(item);
        Ref rest = CO_TRY(Ref::steal(PyNumber_Remainder(f[1], k(K::two))));
        if (CO_TRUTH(equal(rest, shared(S::zero)))) {
            Ref sent = co_yield f[1].get();
            if (!sent) co_return f.fail();
        }
        CO_CHECK(f.tick());
    }
    co_return Ref::none();
}

Body co_add(Frame& f) {
    f.line(191);
    co_return CO_TRY(add(f[0], f[1]));
}

Body co_await_value(Frame& f) {
    f.line(195);
    Ref result = co_await await_(f, f[0].get());
    if (!result) co_return f.fail();
    co_return std::move(result);
}

// if n == 0: return 0; return await co_chain(n - 1) + 1
Body co_chain(Frame& f) {
    f.line(199);
    if (CO_TRUTH(equal(f[0], shared(S::zero)))) {
        f.line(200);
        co_return Ref::borrow(shared(S::zero));
    }
    f.line(201);
    Ref chain = CO_TRY(load_global(f, K::co_chain));
    Ref smaller = CO_TRY(subtract(f[0], shared(S::one)));
    Ref inner = CO_TRY(call(chain, smaller.get()));
    Ref below = co_await await_(f, std::move(inner));
    if (!below) co_return f.fail();
    co_return CO_TRY(add(below, shared(S::one)));
}

// try: return await awaitable except ValueError as e: return ("caught", str(e))
Body co_catch(Frame& f) {
    f.line(206);
    Ref result = co_await await_(f, f[0].get());
    if (result) co_return std::move(result);
    f.fail();
    f.line(207);
    Handler h;
    if (!h.matches(PyExc_ValueError)) co_return h.reraise();
    f[1] = Ref::borrow(h.exception());
    f.line(208);
    Ref text = CO_TRY(str(f[1]));
    Ref caught = CO_TRY(tuple_of(k(K::caught), text.get()));
    f[1].reset();
    co_return std::move(caught);
}

// try: return await awaitable finally: log.append("finally")
Body co_finally(Frame& f) {
    f.line(213);
    Ref result = co_await await_(f, f[0].get());
    if (!result) {
        f.fail();
        Handler h;
        f.line(215);
        Ref done = CO_TRY(call_method(f[1], K::append, k(K::finally_text)));
        co_return h.reraise();
    }
    f.line(215);
    Ref done = CO_TRY(call_method(f[1], K::append, k(K::finally_text)));
    co_return std::move(result);
}

// result = []; async for x in aiterable: result.append(x); return result
Body async_for(Frame& f) {
    f.line(219);
    f[1] = CO_TRY(Ref::steal(PyList_New(0)));
    f.line(220);
    GcRef it(f);
    it = CO_TRY(aiter(f[0]));
    for (;;) {
        f.line(220);
        Ref next_item = anext_awaitable(it);
        if (!next_item) {
            if (end_of_async_iteration()) break;
            co_return f.fail();
        }
        Ref item = co_await await_(f, std::move(next_item), AwaitKind::anext);
        if (!item) {
            if (end_of_async_iteration()) break;
            co_return f.fail();
        }
        f[2] = std::move(item);
        f.line(221);
        Ref done = CO_TRY(call_method(f[1], K::append, f[2].get()));
        f.line(220);
        CO_CHECK(f.tick());
    }
    f.line(222);
    co_return f[1].copy();
}

// async with manager as value: if fail: raise ValueError(value); return value
Body async_with(Frame& f) {
    f.line(226);
    AsyncWith with(f);
    Ref entering = CO_TRY(with.enter(f[0]));
    Ref value = co_await await_(f, std::move(entering), AwaitKind::aenter);
    if (!value) co_return f.fail();
    f[2] = std::move(value);
    bool failed = false;
    f.line(227);
    int fail = PyObject_IsTrue(f[1]);
    if (fail < 0) {
        failed = true;
    } else if (fail) {
        f.line(228);
        Ref exc = call(PyExc_ValueError, f[2].get());
        if (exc) raise(exc);
        failed = true;
    }
    if (failed) f.fail();
    f.line(226);
    if (!failed) {
        Ref leaving = CO_TRY(with.exit());
        Ref done = co_await await_(f, std::move(leaving), AwaitKind::aexit);
        if (!done) co_return f.fail();
    } else {
        Ref leaving = with.exit_with_exception();
        if (!leaving) {
            with.exit_done(nullptr);
            co_return f.fail();
        }
        Ref done = co_await await_(f, std::move(leaving), AwaitKind::aexit);
        int status = with.exit_done(done);
        if (status < 0) co_return f.fail();
        if (status == 0) co_return f.propagate();
    }
    f.line(229);
    co_return f[2].copy();
}

// try: raise KeyError("k") except KeyError: await awaitable; return probe()
Body co_exc_info(Frame& f) {
    f.line(234);
    Ref exc = CO_TRY(call(PyExc_KeyError, k(K::k_text)));
    raise(exc);
    exc.reset();
    f.fail();
    f.line(235);
    CoHandler h(f);
    if (!h.matches(PyExc_KeyError)) co_return h.reraise();
    f.line(236);
    Ref awaited = co_await await_(f, f[0].get());
    if (!awaited) co_return f.fail();
    f.line(237);
    co_return CO_TRY(call(f[1]));
}

// class Worker: async def run(self, awaitable): return (tag, await awaitable)
PyObject* make_worker(Frame& f) {
    f[0] = TRY(new_cell(f[0]));
    f.line(241);
    ClassStatement cls(f);
    CHECK(cls.prepare(k(K::Worker), shared(S::empty_tuple), nullptr));
    CHECK(cls.standard_keys(k(K::worker_qualname)));
    Ref slots[1] = {f[0].copy()};
    CHECK(run_in_frame(f, worker_body_code, slots, [&](Frame& f) -> int {
        f.line(242);
        Ref closure = TRY(tuple_of(f[0].get()));
        Ref run = TRY(make_function(f, worker_run_code, {.closure = closure}));
        CHECK(PyObject_SetItem(cls.namespace_(), k(K::run), run));
        return 0;
    }, cls.namespace_()));
    f.line(241);
    f[1] = TRY(cls.create());
    f.line(244);
    return Py_NewRef(f[1].get());
}

Body worker_run(Frame& f) {
    f.line(243);
    GcRef tag(f);
    tag = CO_TRY(load_cell(f[2], K::tag, CellKind::free));
    Ref awaited = co_await await_(f, f[1].get());
    if (!awaited) co_return f.fail();
    co_return CO_TRY(tuple_of(tag.get(), awaited.get()));
}

// total = 0; for i in range(n): total += await co_add(i, 1); return total
Body co_loop(Frame& f) {
    Ref& n = f[0];
    Ref& total = f[1];
    Ref& i = f[2];
    f.line(248);
    total = Ref::borrow(shared(S::zero));
    f.line(249);
    GcRef it(f);
    {
        Ref range = CO_TRY(load_global(f, K::range));
        Ref numbers = CO_TRY(call(range, n.get()));
        it = CO_TRY(iterate(numbers));
    }
    for (;;) {
        f.line(249);
        Ref item;
        if (!CO_TRUTH(next(it, item))) break;
        i = std::move(item);
        f.line(250);
        Ref add = CO_TRY(load_global(f, K::co_add));
        Ref coro = CO_TRY(call(add, i.get(), shared(S::one)));
        add.reset();
        Ref value = co_await await_(f, std::move(coro));
        if (!value) co_return f.fail();
        total = CO_TRY(add_inplace(total, value));
        f.line(249);
        CO_CHECK(f.tick());
    }
    f.line(251);
    co_return total.copy();
}

// return list(x * factor for x in seq)
PyObject* scaled(Frame& f) {
    f[1] = TRY(new_cell(f[1]));
    f.line(255);
    Ref list = TRY(load_global(f, K::list));
    Ref it = TRY(iterate(f[0]));
    Ref items = TRY(make_genexpr(f, scaled_genexpr_code, it, {f[1].get()}));
    return TRY(call(list, items.get())).release();
}

// (x * factor for x in <iterator>)
Body scaled_genexpr(Frame& f) {
    for (;;) {
        f.line(255);
        Ref item;
        if (!CO_TRUTH(next(f[0], item))) break;
        f[1] = std::move(item);
        Ref product;
        {
            Ref factor = CO_TRY(load_cell(f[2], K::factor, CellKind::free));
            product = CO_TRY(Ref::steal(PyNumber_Multiply(f[1], factor)));
        }
        Ref sent = co_yield std::move(product);
        if (!sent) co_return f.fail();
        CO_CHECK(f.tick());
    }
    co_return Ref::none();
}

// items = (x + late for x in seq); if early: return next(items); late = 10; return list(items)
PyObject* late_bound(Frame& f) {
    f[3] = TRY(new_cell());
    f.line(259);
    Ref it = TRY(iterate(f[0]));
    f[2] = TRY(make_genexpr(f, late_genexpr_code, it, {f[3].get()}));
    f.line(260);
    if (TRUTH(PyObject_IsTrue(f[1]))) {
        f.line(261);
        Ref next_fn = TRY(load_global(f, K::next));
        return TRY(call(next_fn, f[2].get())).release();
    }
    f.line(262);
    PyCell_Set(f[3], k(K::ten));
    f.line(263);
    Ref list = TRY(load_global(f, K::list));
    return TRY(call(list, f[2].get())).release();
}

// (x + late for x in <iterator>)
Body late_genexpr(Frame& f) {
    for (;;) {
        f.line(259);
        Ref item;
        if (!CO_TRUTH(next(f[0], item))) break;
        f[1] = std::move(item);
        Ref sum;
        {
            Ref late = CO_TRY(load_cell(f[2], K::late, CellKind::free));
            sum = CO_TRY(add(f[1], late));
        }
        Ref sent = co_yield std::move(sum);
        if (!sent) co_return f.fail();
        CO_CHECK(f.tick());
    }
    co_return Ref::none();
}

}  // namespace probe
