// The typed tree of hosttypes.nodes as tagged plain dictionaries: the
// encoder, the decoder, and the two entry points that pair them with the
// float-token walkers.
#include "yew.hpp"

#include <utility>

namespace yew {

namespace {

// {"node": <tag>, <key>: <value>, ...}: the tag first, the fields in order.
Ref tagged(int tag, std::initializer_list<std::pair<int, PyObject*>> fields) {
    Ref result = Ref::steal(_PyDict_NewPresized(1 + static_cast<Py_ssize_t>(fields.size())));
    if (!result) return {};
    if (PyDict_SetItem(result, k(K::tag_key), k(tag)) < 0) return {};
    for (const auto& [key, value] : fields)
        if (PyDict_SetItem(result, k(key), value) < 0) return {};
    return result;
}

// isinstance(node, nodes.<type>)
int is_node(const Frame& f, PyObject* node, int type) { return is_instance_of(f, node, K::nodes, type); }

// node.<attribute>.isoformat()
Ref plain_form(PyObject* node, int attribute) {
    Ref bound = getattr(node, attribute);
    if (!bound) return {};
    return call_method(bound, K::isoformat);
}

// data[<key>]
Ref item(PyObject* data, int key) { return Ref::steal(PyObject_GetItem(data, k(key))); }

// hosttypes.instance(plain, tz=zone)
Ref instance(const Frame& f, PyObject* plain, PyObject* zone) {
    Ref make = global_attribute(f, K::hosttypes, {K::instance});
    if (!make) return {};
    return call_kw(make, K::tz_keyword, plain, zone);
}

// hosttypes.select(bound == <marker>, <end>, bound).in_timezone(zone, **{"keep_wall": False}),
// with <end> hosttypes.infinity, negated for the lower bound.
Ref adjusted_bound(const Frame& f, PyObject* bound, int marker, bool negate, PyObject* zone) {
    Ref select = global_attribute(f, K::hosttypes, {K::select});
    if (!select) return {};
    Ref is_end = Ref::steal(PyObject_RichCompare(bound, k(marker), Py_EQ));
    if (!is_end) return {};
    Ref end = global_attribute(f, K::hosttypes, {K::infinity_name});
    if (!end) return {};
    if (negate) {
        end = Ref::steal(PyNumber_Negative(end));
        if (!end) return {};
    }
    Ref chosen = call(select, is_end.get(), end.get(), bound);
    if (!chosen) return {};
    Ref move = getattr(chosen, K::in_timezone);
    if (!move) return {};
    return call_with_options(move, K::in_timezone_options, zone);
}

}  // namespace

// def encode_tree(node):
PyObject* encode_tree(Frame& f) {
    namespace slot = slots::encode_tree;
    PyObject* node = f[slot::node];
    f.line(182);  // if isinstance(node, dict):
    if (TRUTH(isinstance_dict(node))) {
        f.line(185);  // "nodes": {key: encode_tree(element) for key, element in node.items()},
        Ref children = TRY(map_items(f, K::encode_tree, node));
        f.line(183);  // return {"node": "dict", "nodes": {key: encode_tree(element) ...}}
        return TRY(tagged(K::dict_tag, {{K::nodes, children}})).release();
    }
    f.line(188);  // if isinstance(node, nodes.Range):
    if (TRUTH(is_node(f, node, K::Range))) {
        f.line(191);  // "lower": node.lower.isoformat(),
        Ref lower = TRY(plain_form(node, K::lower));
        f.line(192);  // "upper": node.upper.isoformat(),
        Ref upper = TRY(plain_form(node, K::upper));
        f.line(193);  // "precision": node.precision,
        Ref precision = TRY(getattr(node, K::precision));
        f.line(194);  // "timezone": str(node.timezone),
        Ref zone = TRY(getattr(node, K::timezone));
        Ref zone_text = TRY(str(zone));
        f.line(189);
        return TRY(tagged(K::Range, {{K::lower, lower}, {K::upper, upper}, {K::precision, precision},
                                     {K::timezone, zone_text}}))
            .release();
    }
    f.line(196);  // if isinstance(node, nodes.Literal):
    if (TRUTH(is_node(f, node, K::Literal))) {
        f.line(197);  // return {"node": "Literal", "value": node.value}
        Ref value = TRY(getattr(node, K::value));
        return TRY(tagged(K::Literal, {{K::value, value}})).release();
    }
    f.line(198);  // if isinstance(node, nodes.Bound):
    if (TRUTH(is_node(f, node, K::Bound))) {
        f.line(199);  // return {"node": "Bound", "point": node.point.isoformat()}
        Ref point = TRY(plain_form(node, K::point));
        return TRY(tagged(K::Bound, {{K::point, point}})).release();
    }
    f.line(200);  // if isinstance(node, nodes.Name):
    if (TRUTH(is_node(f, node, K::Name))) {
        f.line(201);  // return {"node": "Name", "value": node.value}
        Ref value = TRY(getattr(node, K::value));
        return TRY(tagged(K::Name, {{K::value, value}})).release();
    }
    f.line(202);  // if isinstance(node, nodes.Group):
    if (TRUTH(is_node(f, node, K::Group))) {
        f.line(203);  // return {"node": "Group", "nodes": [encode_tree(child) for child in node.nodes]}
        Ref members = TRY(getattr(node, K::nodes));
        Ref children = TRY(map_list(f, K::encode_tree, members));
        return TRY(tagged(K::Group, {{K::nodes, children}})).release();
    }
    f.line(204);  // if isinstance(node, nodes.Record):
    if (TRUTH(is_node(f, node, K::Record))) {
        f.line(205);  // return {"node": "Record", "nodes": {key: encode_tree(child) for key, child in node.nodes.items()}}
        Ref members = TRY(getattr(node, K::nodes));
        Ref children = TRY(map_items(f, K::encode_tree, members));
        return TRY(tagged(K::Record, {{K::nodes, children}})).release();
    }
    f.line(207);  // raise NotImplementedError(f"unsupported tree value: {type(node)}")
    Ref message = TRY(fstring(K::unsupported_text, reinterpret_cast<PyObject*>(Py_TYPE(node))));
    Ref error = TRY(call(PyExc_NotImplementedError, message.get()));
    raise(error);
    return f.fail();
}

// def decode_tree(data):
PyObject* decode_tree(Frame& f) {
    namespace slot = slots::decode_tree;
    PyObject* data = f[slot::data];
    Ref& tag = f[slot::tag];
    f.line(219);  // tag = data["node"]
    tag = TRY(item(data, K::tag_key));

    f.line(221);  // if tag == "Range":
    if (TRUTH(equal(tag, k(K::Range)))) {
        Ref& zone = f[slot::zone];
        Ref& lower = f[slot::lower];
        Ref& upper = f[slot::upper];
        f.line(222);  // zone = hosttypes.timezone(data["timezone"])
        {
            Ref timezone = TRY(global_attribute(f, K::hosttypes, {K::timezone}));
            Ref name = TRY(item(data, K::timezone));
            zone = TRY(call(timezone, name.get()));
        }
        f.line(225);  // lower = hosttypes.instance(data["lower"], tz=zone)
        Ref plain = TRY(item(data, K::lower));
        lower = TRY(instance(f, plain, zone));
        f.line(226);  // upper = hosttypes.instance(data["upper"], tz=zone)
        plain = TRY(item(data, K::upper));
        upper = TRY(instance(f, plain, zone));
        plain.reset();
        f.line(231);  // if lower.timezone == object:
        Ref lower_zone = TRY(getattr(lower, K::timezone));
        if (TRUTH(equal(lower_zone, reinterpret_cast<PyObject*>(&PyBaseObject_Type)))) {
            f.line(232);  // lower = hosttypes.select(lower == "-infinity", -hosttypes.infinity, lower).in_timezone(...)
            lower = TRY(adjusted_bound(f, lower, K::negative_infinity_name, true, zone));
            f.line(233);  // upper = hosttypes.select(upper == "infinity", hosttypes.infinity, upper).in_timezone(...)
            upper = TRY(adjusted_bound(f, upper, K::infinity_name, false, zone));
        }
        f.line(235);  // return nodes.Range(lower=lower, upper=upper, timezone=zone)
        Ref range = TRY(global_attribute(f, K::nodes, {K::Range}));
        return TRY(call_kw(range, K::range_keywords, lower.get(), upper.get(), zone.get())).release();
    }

    // if tag == "dict": ... if tag == "Record": both make a Record of the
    // decoded children.
    auto record = [&](int line, int children_line) -> PyObject* {
        f.line(line);  // return nodes.Record(
        Ref cls = TRY(global_attribute(f, K::nodes, {K::Record}));
        f.line(children_line);  // {key: decode_tree(element) for key, element in data["nodes"].items()})
        Ref members = TRY(item(data, K::nodes));
        Ref children = TRY(map_items(f, K::decode_tree, members));
        f.line(line);
        return TRY(call(cls, children.get())).release();
    };
    f.line(237);  // if tag == "dict":
    if (TRUTH(equal(tag, k(K::dict_tag)))) return record(239, 240);

    // if tag == "Literal": return nodes.Literal(data["value"]); the same for Name
    const struct {
        int test_line, line, type;
    } valued[] = {{242, 243, K::Literal}, {245, 246, K::Name}};
    for (const auto& v : valued) {
        f.line(v.test_line);
        if (TRUTH(equal(tag, k(v.type)))) {
            f.line(v.line);
            Ref cls = TRY(global_attribute(f, K::nodes, {v.type}));
            Ref value = TRY(item(data, K::value));
            return TRY(call(cls, value.get())).release();
        }
    }

    f.line(248);  // if tag == "Bound":
    if (TRUTH(equal(tag, k(K::Bound)))) {
        f.line(249);  // return nodes.Bound(hosttypes.instance(data["point"], tz=hosttypes.LOCAL))
        Ref cls = TRY(global_attribute(f, K::nodes, {K::Bound}));
        Ref make = TRY(global_attribute(f, K::hosttypes, {K::instance}));
        Ref point = TRY(item(data, K::point));
        Ref local = TRY(global_attribute(f, K::hosttypes, {K::LOCAL}));
        Ref bound = TRY(call_kw(make, K::tz_keyword, point.get(), local.get()));
        return TRY(call(cls, bound.get())).release();
    }
    f.line(251);  // if tag == "Group":
    if (TRUTH(equal(tag, k(K::Group)))) {
        f.line(252);  // return nodes.Group([decode_tree(child) for child in data["nodes"]])
        Ref cls = TRY(global_attribute(f, K::nodes, {K::Group}));
        Ref members = TRY(item(data, K::nodes));
        Ref children = TRY(map_list(f, K::decode_tree, members));
        return TRY(call(cls, children.get())).release();
    }
    f.line(254);  // if tag == "Record":
    if (TRUTH(equal(tag, k(K::Record)))) return record(255, 255);
    f.line(257);  // raise ValueError(f"unknown tree tag: {tag}")
    Ref message = TRY(fstring(K::unknown_tag_text, tag));
    Ref error = TRY(call(PyExc_ValueError, message.get()));
    raise(error);
    return f.fail();
}

// def tree_to_plain(value):
PyObject* tree_to_plain(Frame& f) {
    namespace slot = slots::tree_to_plain;
    f.line(260);  // return tokenize_floats(encode_tree(value))
    Ref tokenize = TRY(load_global(f, K::tokenize_floats));
    Ref encode = TRY(load_global(f, K::encode_tree));
    Ref encoded = TRY(call(encode, f[slot::value].get()));
    return TRY(call(tokenize, encoded.get())).release();
}

// def plain_to_tree(value):
PyObject* plain_to_tree(Frame& f) {
    namespace slot = slots::plain_to_tree;
    f.line(263);  // return untokenize_floats(decode_tree(value))
    Ref untokenize = TRY(load_global(f, K::untokenize_floats));
    Ref decode = TRY(load_global(f, K::decode_tree));
    Ref decoded = TRY(call(decode, f[slot::value].get()));
    return TRY(call(untokenize, decoded.get())).release();
}

}  // namespace yew
