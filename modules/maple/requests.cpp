// RequestClient's two requests: a mapping built from the arguments, sent
// through send_request, and the two values picked out of the answer.
#include <grove/grove.hpp>

#include "constants.hpp"

namespace maple {

using namespace grove;

namespace {

// {item: value}, made at `line` (an item that cannot be hashed fails there).
Ref one_item(Frame& f, int line, PyObject* item, PyObject* value) {
    f.line(line);
    return TRY(dict_display({{item, value}}));
}

// The request of a method: {"action": <action>, "amounts": {item: amount},
// and three more keys, each with {item: <argument>}}, the four one-item
// mappings made at their lines.
struct Part {
    int line, key;
    PyObject* value;
};

Ref request_of(Frame& f, int action, PyObject* item, const Part (&parts)[4]) {
    Ref request = TRY(Ref::steal(PyDict_New()));
    CHECK(PyDict_SetItem(request, k(K::action), k(action)));
    for (const Part& part : parts) {
        Ref mapping = TRY(one_item(f, part.line, item, part.value));
        CHECK(PyDict_SetItem(request, k(part.key), mapping));
    }
    return request;
}

// answer = self.send_request(request)   (line)
// answer = answer.get(item, {})         (line + 1)
int item_answer(Frame& f, int line, PyObject* self, PyObject* request, PyObject* item, Ref& answer) {
    f.line(line);
    answer = TRY(call_method(self, K::send_request, request));
    f.line(line + 1);
    answer = TRY(call_method_default_dict(answer, K::get, item));
    return 0;
}

}  // namespace

// def quote(self, item, amount, region=None, tier=None, zone=None, **options):
PyObject* quote(Frame& f) {
    namespace slot = slots::quote;
    Ref& item = f[slot::item];
    Ref& answer = f[slot::answer];
    f[slot::request] = TRY(request_of(f, K::quote_action, item, {{50, K::amounts, f[slot::amount]},
                                                                  {51, K::region, f[slot::region]},
                                                                  {52, K::tier, f[slot::tier]},
                                                                  {53, K::zone, f[slot::zone]}}));
    CHECK(item_answer(f, 55, f[slot::self], f[slot::request], item, answer));
    f.line(57);  // price = answer.get("price", {})
    f[slot::price] = TRY(call_method_default_dict(answer, K::get, k(K::price)));
    f.line(58);  // price = normalize(price)
    Ref normalize = TRY(load_global(f, K::normalize));
    f[slot::price] = TRY(call(normalize, f[slot::price].get()));
    f.line(59);  // fee = answer.get("fee", {})
    f[slot::fee] = TRY(call_method_default_dict(answer, K::get, k(K::fee)));
    f.line(60);  // return (item, price, normalize(fee))
    normalize = TRY(load_global(f, K::normalize));
    Ref fee = TRY(call(normalize, f[slot::fee].get()));
    return TRY(tuple_of(item.get(), f[slot::price].get(), fee.get())).release();
}

// def price_range(self, item, amount, region=None, period=None, tier=None, **options):
PyObject* price_range(Frame& f) {
    namespace slot = slots::price_range;
    Ref& item = f[slot::item];
    Ref& answer = f[slot::answer];
    Ref& low = f[slot::low];
    Ref& high = f[slot::high];
    f[slot::request] = TRY(request_of(f, K::range_action, item, {{67, K::amounts, f[slot::amount]},
                                                                  {68, K::period, f[slot::period]},
                                                                  {69, K::region, f[slot::region]},
                                                                  {70, K::tier, f[slot::tier]}}));
    CHECK(item_answer(f, 72, f[slot::self], f[slot::request], item, answer));
    f.line(74);  // low = answer.get("minimum")
    low = TRY(call_method(answer, K::get, k(K::minimum)));
    if (low.get() != Py_None) {
        f.line(76);  // low = normalize(low)
        Ref normalize = TRY(load_global(f, K::normalize));
        low = TRY(call(normalize, low.get()));
    }
    f.line(77);  // high = answer.get("maximum")
    high = TRY(call_method(answer, K::get, k(K::maximum)));
    if (high.get() != Py_None) {
        f.line(79);  // high = normalize(high)
        Ref normalize = TRY(load_global(f, K::normalize));
        high = TRY(call(normalize, high.get()));
    }
    return TRY(tuple_of(item.get(), low.get(), high.get())).release();  // return (item, low, high)
}

}  // namespace maple
