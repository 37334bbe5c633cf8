// The generators and coroutines of grove_probe; each mirrors its twin in
// probe.py line by line.
#include <grove/grove.hpp>

#include "constants.hpp"

namespace grove_probe {

using namespace grove;

// def count_up(n):
Body count_up(Frame& f) {
    namespace slot = slots::count_up;
    Ref& i = f[slot::i];
    Ref& sent = f[slot::sent];
    f.line(168);  // i = 0
    i = Ref::borrow(shared(S::zero));
    for (;;) {
        f.line(169);  // while i < n:
        if (!CO_TRUTH(PyObject_RichCompareBool(i, f[slot::n], Py_LT))) break;
        f.line(170);  // sent = yield i
        sent = co_yield i.get();
        if (!sent) co_return f.fail();
        f.line(171);  // if sent is not None:
        if (sent.get() != Py_None) {
            f.line(172);  // i = sent
            i = sent.copy();
        } else {
            f.line(174);  // i += 1
            i = CO_TRY(add_inplace(i, shared(S::one)));
        }
        f.line(169);
        CO_CHECK(f.tick());
    }
    f.line(175);  // return "done"
    co_return Ref::borrow(k(K::done));
}

// def guarded(log):
Body guarded(Frame& f) {
    namespace slot = slots::guarded;
    f.line(179);  // try:
    bool failed = false;
    f.line(180);  // yield 1
    Ref sent = co_yield shared(S::one);
    if (!sent) {
        failed = true;
    } else {
        f.line(181);  // yield 2
        sent = co_yield k(K::two);
        failed = !sent;
    }
    // finally: log.append("closed"), then the exception (if any) goes on
    if (failed) {
        f.fail();
        Handler h;
        f.line(183);
        Ref done = CO_TRY(call_method(f[slot::log], K::append, k(K::closed_text)));
        co_return h.reraise();
    }
    f.line(183);
    Ref done = CO_TRY(call_method(f[slot::log], K::append, k(K::closed_text)));
    co_return Ref::none();
}

// def evens(seq):
PyObject* evens(Frame& f) {
    namespace slot = slots::evens;
    f.line(187);  // return (x for x in seq if x % 2 == 0)
    Ref it = TRY(Ref::steal(PyObject_GetIter(f[slot::seq])));
    return TRY(make_genexpr(f, codes::evens_genexpr, it)).release();
}

//     (x for x in seq if x % 2 == 0)
Body evens_genexpr(Frame& f) {
    namespace slot = slots::evens_genexpr;
    for (;;) {
        f.line(187);
        Ref item;
        if (!CO_TRUTH(next(f[slot::dot0], item))) break;
        f[slot::x] = std::move(item);
        Ref rest = CO_TRY(Ref::steal(PyNumber_Remainder(f[slot::x], k(K::two))));
        if (CO_TRUTH(equal(rest, shared(S::zero)))) {
            Ref sent = co_yield f[slot::x].get();
            if (!sent) co_return f.fail();
        }
        CO_CHECK(f.tick());
    }
    co_return Ref::none();
}

// async def co_add(a, b): a body that never suspends, run as a plain call
PyObject* co_add(Frame& f) {
    namespace slot = slots::co_add;
    f.line(191);
    return TRY(add(f[slot::a], f[slot::b])).release();
}

// async def co_await_value(x):
Body co_await_value(Frame& f) {
    namespace slot = slots::co_await_value;
    f.line(195);  // return await x
    Ref result = co_await await_(f, f[slot::x].get());
    if (!result) co_return f.fail();
    co_return std::move(result);
}

// async def co_chain(n):
Body co_chain(Frame& f) {
    namespace slot = slots::co_chain;
    f.line(199);  // if n == 0: return 0
    if (CO_TRUTH(equal(f[slot::n], shared(S::zero)))) {
        f.line(200);
        co_return Ref::borrow(shared(S::zero));
    }
    f.line(201);  // return await co_chain(n - 1) + 1
    Ref inner;
    {
        // Nothing but the awaited coroutine stays in the body across the await.
        Ref chain = CO_TRY(load_global(f, K::co_chain));
        Ref smaller = CO_TRY(subtract(f[slot::n], shared(S::one)));
        inner = CO_TRY(call(chain, smaller.get()));
    }
    Ref below = co_await await_(f, std::move(inner));
    if (!below) co_return f.fail();
    co_return CO_TRY(add(below, shared(S::one)));
}

// async def co_catch(awaitable):
Body co_catch(Frame& f) {
    namespace slot = slots::co_catch;
    f.line(205);  // try:
    f.line(206);  // return await awaitable
    Ref result = co_await await_(f, f[slot::awaitable].get());
    if (result) co_return std::move(result);
    CO_CHECK(except_(f, [&](Handler& h) -> int {
        f.line(207);  // except ValueError as e:
        if (!h.matches(PyExc_ValueError)) return h.reraise();
        h.bind(f[slot::e]);
        f.line(208);  // return ("caught", str(e))
        Ref text = TRY(str(f[slot::e]));
        result = TRY(tuple_of(k(K::caught), text.get()));
        return 0;
    }));
    co_return std::move(result);
}

// async def co_finally(awaitable, log):
Body co_finally(Frame& f) {
    namespace slot = slots::co_finally;
    f.line(212);  // try:
    f.line(213);  // return await awaitable
    Ref result = co_await await_(f, f[slot::awaitable].get());
    // finally: log.append("finally"), then the result or the exception
    if (!result) {
        f.fail();
        Handler h;
        f.line(215);
        Ref done = CO_TRY(call_method(f[slot::log], K::append, k(K::finally_text)));
        co_return h.reraise();
    }
    f.line(215);
    Ref done = CO_TRY(call_method(f[slot::log], K::append, k(K::finally_text)));
    co_return std::move(result);
}

// async def async_for(aiterable):
Body async_for(Frame& f) {
    namespace slot = slots::async_for;
    f.line(219);  // result = []
    f[slot::result] = CO_TRY(Ref::steal(PyList_New(0)));
    f.line(220);  // async for x in aiterable:
    GcRef it(f);
    it = CO_TRY(aiter(f[slot::aiterable]));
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
        f[slot::x] = std::move(item);
        f.line(221);  // result.append(x)
        Ref done = CO_TRY(call_method(f[slot::result], K::append, f[slot::x].get()));
        f.line(220);
        CO_CHECK(f.tick());
    }
    f.line(222);  // return result
    co_return f[slot::result].copy();
}

// async def async_with(manager, fail):
Body async_with(Frame& f) {
    namespace slot = slots::async_with;
    f.line(226);  // async with manager as value:
    AsyncWith with(f);
    Ref entering = CO_TRY(with.enter(f[slot::manager]));
    Ref value = co_await await_(f, std::move(entering), AwaitKind::aenter);
    if (!value) co_return f.fail();
    f[slot::value] = std::move(value);
    bool failed = false;
    f.line(227);  // if fail:
    int fail = PyObject_IsTrue(f[slot::fail]);
    if (fail < 0) {
        failed = true;
    } else if (fail) {
        f.line(228);  // raise ValueError(value)
        Ref exc = call(PyExc_ValueError, f[slot::value].get());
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
    f.line(229);  // return value
    co_return f[slot::value].copy();
}

// async def co_exc_info(awaitable, probe):
Body co_exc_info(Frame& f) {
    namespace slot = slots::co_exc_info;
    f.line(233);  // try:
    f.line(234);  // raise KeyError("k")
    Ref exc = CO_TRY(call(PyExc_KeyError, k(K::k_text)));
    raise(exc);
    exc.reset();
    f.fail();
    f.line(235);  // except KeyError:   (the clause awaits: its handler lives where the collector sees it)
    CoHandler h(f);
    if (!h.matches(PyExc_KeyError)) co_return h.reraise();
    f.line(236);
    Ref awaited = co_await await_(f, f[slot::awaitable].get());
    if (!awaited) co_return f.fail();
    f.line(237);
    co_return CO_TRY(call(f[slot::probe]));
}

// def make_worker(tag):
PyObject* make_worker(Frame& f) {
    namespace slot = slots::make_worker;
    f[slot::tag] = TRY(new_cell(f[slot::tag]));
    f.line(241);  // class Worker:
    ClassStatement cls(f);
    CHECK(cls.prepare(k(K::Worker), shared(S::empty_tuple), nullptr));
    CHECK(cls.standard_keys(k(K::worker_qualname)));
    CHECK(class_body(f, cls, codes::worker_class, {f[slot::tag].get()}, [&](Frame& f) -> int {
        f.line(242);  // async def run(self, awaitable): ...
        Ref closure = TRY(tuple_of(f[slots::worker_class::tag].get()));
        Ref run = TRY(make_function(f, codes::worker_run, {.closure = closure}));
        CHECK(PyObject_SetItem(cls.namespace_(), k(K::run), run));
        return 0;
    }));
    f.line(241);
    f[slot::Worker] = TRY(cls.create());
    f.line(244);  // return Worker
    return Py_NewRef(f[slot::Worker].get());
}

//         async def run(self, awaitable):
Body worker_run(Frame& f) {
    namespace slot = slots::worker_run;
    f.line(243);  // return (tag, await awaitable)
    GcRef tag(f);
    tag = CO_TRY(load_cell(f[slot::tag], K::tag, CellKind::free));
    Ref awaited = co_await await_(f, f[slot::awaitable].get());
    if (!awaited) co_return f.fail();
    co_return CO_TRY(tuple_of(tag.get(), awaited.get()));
}

// async def co_loop(n):
Body co_loop(Frame& f) {
    namespace slot = slots::co_loop;
    Ref& total = f[slot::total];
    Ref& i = f[slot::i];
    f.line(248);  // total = 0
    total = Ref::borrow(shared(S::zero));
    f.line(249);  // for i in range(n):
    GcRef it(f);
    {
        Ref range = CO_TRY(load_global(f, K::range));
        Ref numbers = CO_TRY(call(range, f[slot::n].get()));
        it = CO_TRY(iterate(numbers));
    }
    for (;;) {
        f.line(249);
        Ref item;
        if (!CO_TRUTH(next(it, item))) break;
        i = std::move(item);
        f.line(250);  // total += await co_add(i, 1)
        Ref add = CO_TRY(load_global(f, K::co_add));
        Ref coro = CO_TRY(call(add, i.get(), shared(S::one)));
        add.reset();
        Ref value = co_await await_(f, std::move(coro));
        if (!value) co_return f.fail();
        total = CO_TRY(add_inplace(total, value));
        f.line(249);
        CO_CHECK(f.tick());
    }
    f.line(251);  // return total
    co_return total.copy();
}

// def scaled(seq, factor):
PyObject* scaled(Frame& f) {
    namespace slot = slots::scaled;
    f[slot::factor] = TRY(new_cell(f[slot::factor]));
    f.line(255);  // return list(x * factor for x in seq)
    Ref list = TRY(load_global(f, K::list));
    Ref it = TRY(iterate(f[slot::seq]));
    Ref items = TRY(make_genexpr(f, codes::scaled_genexpr, it, {f[slot::factor].get()}));
    return TRY(call(list, items.get())).release();
}

//     (x * factor for x in seq)
Body scaled_genexpr(Frame& f) {
    namespace slot = slots::scaled_genexpr;
    for (;;) {
        f.line(255);
        Ref item;
        if (!CO_TRUTH(next(f[slot::dot0], item))) break;
        f[slot::x] = std::move(item);
        Ref product;
        {
            Ref factor = CO_TRY(load_cell(f[slot::factor], K::factor, CellKind::free));
            product = CO_TRY(Ref::steal(PyNumber_Multiply(f[slot::x], factor)));
        }
        Ref sent = co_yield std::move(product);
        if (!sent) co_return f.fail();
        CO_CHECK(f.tick());
    }
    co_return Ref::none();
}

// def late_bound(seq, early):
PyObject* late_bound(Frame& f) {
    namespace slot = slots::late_bound;
    f[slot::late] = TRY(new_cell());
    f.line(259);  // items = (x + late for x in seq)
    Ref it = TRY(iterate(f[slot::seq]));
    f[slot::items] = TRY(make_genexpr(f, codes::late_genexpr, it, {f[slot::late].get()}));
    f.line(260);  // if early: return next(items)
    if (TRUTH(PyObject_IsTrue(f[slot::early]))) {
        f.line(261);
        Ref next_fn = TRY(load_global(f, K::next));
        return TRY(call(next_fn, f[slot::items].get())).release();
    }
    f.line(262);  // late = 10
    PyCell_Set(f[slot::late], k(K::ten));
    f.line(263);  // return list(items)
    Ref list = TRY(load_global(f, K::list));
    return TRY(call(list, f[slot::items].get())).release();
}

//     (x + late for x in seq)
Body late_genexpr(Frame& f) {
    namespace slot = slots::late_genexpr;
    for (;;) {
        f.line(259);
        Ref item;
        if (!CO_TRUTH(next(f[slot::dot0], item))) break;
        f[slot::x] = std::move(item);
        Ref sum;
        {
            Ref late = CO_TRY(load_cell(f[slot::late], K::late, CellKind::free));
            sum = CO_TRY(add(f[slot::x], late));
        }
        Ref sent = co_yield std::move(sum);
        if (!sent) co_return f.fail();
        CO_CHECK(f.tick());
    }
    co_return Ref::none();
}

// async def co_await_call(fn):
Body co_await_call(Frame& f) {
    namespace slot = slots::co_await_call;
    f.line(278);  // return await fn()
    Ref result = co_await await_(f, call(f[slot::fn]));
    if (!result) co_return f.fail();
    co_return std::move(result);
}

}  // namespace grove_probe
