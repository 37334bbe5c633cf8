// MessageChannel's two coroutines: send() cuts a packed message into rows
// and sends them one by one; receive() reads the channel's pieces until a
// message is complete (or a control item of the wanted kind arrives).
#include <grove/grove.hpp>

#include "constants.hpp"

namespace tamarack {

using namespace grove;

namespace {

namespace r = slots::receive;

// <global>(value): a module function read at the call.
Ref call_global(const Frame& f, int name, PyObject* value) {
    Ref fn = load_global(f, name);
    if (!fn) return {};
    return call(fn, value);
}

// o.<name>(*args) for a two-item tuple constant `args`.
Ref call_with_pair(PyObject* o, int name, int args) {
    return call_method(o, name, PyTuple_GET_ITEM(k(args), 0), PyTuple_GET_ITEM(k(args), 1));
}

// The value taken as text: bytes decoded as UTF-8, anything else unchanged.
Ref as_text(PyObject* value) {
    int is_bytes = isinstance_bytes(value);
    if (is_bytes < 0) return {};
    if (!is_bytes) return Ref::borrow(value);
    return call_with_pair(value, K::decode, K::utf8_args);
}

// The value taken as bytes: bytes unchanged, anything else encoded as UTF-8.
Ref as_bytes(PyObject* value) {
    int is_bytes = isinstance_bytes(value);
    if (is_bytes < 0) return {};
    if (is_bytes) return Ref::borrow(value);
    return call_with_pair(value, K::encode, K::utf8_args);
}

// What receive() does with an item after the control-item test.
enum Step { skip = 0, deliver = 1, go_on = 2 };

// unpack(payload), with the label set on the message: deliver, or skip
// when the message takes no item (an int, a list: skipped like a control
// item without get), -1 on failure.
//     message = unpack(payload)
//     try: message["channel"] = label_text
//     except TypeError: continue
int unpack_message(Frame& f, int line, int label_line, PyObject* payload) {
    f.line(line);
    f[r::message] = TRY(call_global(f, K::unpack, payload));
    f.line(label_line);
    int step = deliver;
    CHECK(try_except(f, [&]() -> int {
        CHECK(PyObject_SetItem(f[r::message], k(K::channel_key), f[r::label_text]));
        return 0;
    }, PyExc_TypeError, [&](Handler&) -> int {
        step = skip;
        return 0;
    }));
    return step;
}

// except json.JSONDecodeError: continue   (the handler of the try at line 47)
// For the pending exception: skip when it matched, -1 when it goes on (or
// the clause itself failed).
int skip_undecodable(Frame& f) {
    bool matched = false;
    int outcome = except_(f, [&](Handler& h) -> int {
        f.line(63);
        Ref json = TRY(load_global(f, K::json));
        Ref undecodable = TRY(getattr(json, K::JSONDecodeError));
        if (!TRUTH(h.match(undecodable))) return h.reraise();
        matched = true;
        return 0;
    });
    return matched && outcome == 0 ? skip : -1;
}

// The control-item test (lines 46 to 50): deliver when the item is a control
// item of the wanted kind (converted into the control slot), skip when it is
// another control item or one that does not decode, go_on when it is not a
// control item; -1 on failure.
//     if isinstance(item, str) and item.startswith("{"):
//         try:
//             control = json.loads(item)
//             if hasattr(control, "get") and control.get("type") == "ping": ...deliver
//             continue
//         except json.JSONDecodeError:
//             continue
int control_item(Frame& f) {
    PyObject* item = f[r::item];
    f.line(46);
    if (!TRUTH(isinstance_str(item))) return go_on;
    Ref starts = TRY(call_method(item, K::startswith, PyTuple_GET_ITEM(k(K::control_prefix), 0)));
    if (!TRUTH(PyObject_IsTrue(starts))) return go_on;
    int step = skip;
    f.line(47);  // try:
    auto decode = [&]() -> int {
        f.line(48);  // control = json.loads(item)
        Ref json = TRY(load_global(f, K::json));
        f[r::control] = TRY(call_method(json, K::loads, item));
        f.line(50);  // if hasattr(control, "get") and control.get("type") == "ping":
        // A decoded number, list or text has no get: it is skipped like a
        // control item of another kind.
        if (!TRUTH(hasattr(f[r::control], K::control_get))) return 0;
        Ref kind = TRY(call_method(f[r::control], K::control_get, PyTuple_GET_ITEM(k(K::kind_key), 0)));
        if (TRUTH(equal(kind, k(K::wanted_kind)))) step = deliver;
        return 0;
    };
    if (decode() == 0) return step;
    return skip_undecodable(f);
}

// self.send_control("pong", data={"ok": True})
Ref reply(Frame& f) {
    Ref method = TRY(getattr(f[r::self], K::send_control));
    PyObject* answer = k(K::reply);
    Ref data = TRY(Ref::steal(PyDict_Copy(PyTuple_GET_ITEM(answer, 1))));
    return TRY(call_kw(method, K::data_keyword, PyTuple_GET_ITEM(answer, 0), data.get()));
}

// parts.setdefault(key, [None] * count), without making the list of count
// slots for every piece of a message: a key of two exact str (any that
// comes of str or bytes pieces) is looked up first, which runs no code and
// so shows nothing; another key goes the way the line says, as its lookup
// may run code.  So does a count (an int) too negative for an index, whose
// list fails to be made.
Ref set_aside(PyObject* parts, PyObject* key, PyObject* count) {
    int overflow = 0;
    static_assert(sizeof(long) == sizeof(Py_ssize_t));
    PyLong_AsLongAndOverflow(count, &overflow);
    if (overflow == 0 && PyTuple_CheckExact(key) && PyTuple_GET_SIZE(key) == 2 &&
        PyUnicode_CheckExact(PyTuple_GET_ITEM(key, 0)) && PyUnicode_CheckExact(PyTuple_GET_ITEM(key, 1))) {
        PyObject* collected = PyDict_GetItemWithError(parts, key);
        if (collected != nullptr) return Ref::borrow(collected);
        if (PyErr_Occurred()) return {};
    }
    Ref none = Ref::steal(PyList_New(1));
    if (!none) return {};
    PyList_SET_ITEM(none.get(), 0, Py_NewRef(Py_None));
    Ref empty = Ref::steal(PyNumber_Multiply(none, count));
    if (!empty) return {};
    return Ref::borrow(PyDict_SetDefault(parts, key, empty));
}

// The test of line 102 (None in collected) is counted rather than scanned,
// so that a piece costs the same however many its message has.  `tally`
// maps the address of each list of `parts` to (the list, how many of its
// slots are still None); holding the list keeps that address its own.  It
// lives in a GcRef of receive()'s, not in a slot or in `parts`, so frames
// and tracebacks show what they would without it.  Its entries end with
// receive(): a complete message returns.  The count holds while every
// piece is an exact str or bytes, whose comparison with None runs no code
// and is false; a list that takes any other piece is scanned as the line
// says (marked by a count of -1), since that comparison may run code.

// Whether slot `index` (an int, not negative) of `collected` holds None:
// read before the store, so that the store tells whether it fills a slot.
bool holds_none(PyObject* collected, PyObject* index) {
    if (!PyList_CheckExact(collected)) return false;
    Py_ssize_t i = PyNumber_AsSsize_t(index, nullptr);  // an int too large saturates
    return i < PyList_GET_SIZE(collected) && PyList_GET_ITEM(collected, i) == Py_None;
}

bool counted_piece(PyObject* piece) {
    return PyUnicode_CheckExact(piece) || PyBytes_CheckExact(piece);
}

// The slots of `collected` that hold None, or -1 when one holds a piece
// that is not counted.
Py_ssize_t census(PyObject* collected) {
    Py_ssize_t missing = 0;
    // no periodic check: a scan that runs no code, as `None in collected` makes it
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(collected); ++i) {
        PyObject* piece = PyList_GET_ITEM(collected, i);
        if (piece == Py_None) {
            ++missing;
        } else if (!counted_piece(piece)) {
            return -1;
        }
    }
    return missing;
}

// None in collected, after `piece` was stored into it (`filled`: into a
// slot that held None): 1 or 0, -1 on failure.
int still_missing(GcRef& tally, PyObject* collected, bool filled, PyObject* piece) {
    if (!PyList_CheckExact(collected)) return PySequence_Contains(collected, Py_None);
    if (!tally) {
        tally = Ref::steal(PyDict_New());
        if (!tally) return -1;
    }
    Ref address = Ref::steal(PyLong_FromVoidPtr(collected));
    if (!address) return -1;
    PyObject* entry = PyDict_GetItemWithError(tally, address);
    if (entry == nullptr && PyErr_Occurred()) return -1;
    Py_ssize_t missing;
    if (entry == nullptr) {
        missing = census(collected);
    } else {
        missing = PyLong_AsSsize_t(PyTuple_GET_ITEM(entry, 1));
        if (missing >= 0 && !counted_piece(piece)) {
            missing = -1;
        } else if (missing > 0 && filled) {
            --missing;
        }
    }
    Ref count = Ref::steal(PyLong_FromSsize_t(missing));
    if (!count) return -1;
    Ref counted = tuple_of(collected, count.get());
    if (!counted || PyDict_SetItem(tally, address, counted) < 0) return -1;
    if (missing < 0) return PySequence_Contains(collected, Py_None);
    return missing > 0;
}

// The tally's entry of `collected`, whose pieces were dropped: 0, or -1 on
// failure.
int forget(GcRef& tally, PyObject* collected) {
    if (!tally || !PyList_CheckExact(collected)) return 0;
    Ref address = Ref::steal(PyLong_FromVoidPtr(collected));
    if (!address) return -1;
    int present = PyDict_Contains(tally, address);
    if (present <= 0) return present;
    return PyDict_DelItem(tally, address);
}

// A part of a message (lines 68 to 112): deliver with the message in its
// slot when the item completes one, skip when it is to be skipped or
// collected, -1 on failure.
int message_part(Frame& f, GcRef& tally) {
    PyObject* item = f[r::item];
    f.line(68);  // separator = BYTES_SEPARATOR if isinstance(item, bytes) else SEPARATOR
    f[r::separator] = TRY(load_global(f, TRUTH(isinstance_bytes(item)) ? K::BYTES_SEPARATOR : K::SEPARATOR));
    f.line(69);  // fields = item.split(separator, 4)
    f[r::fields] = TRY(call_method(item, K::split, f[r::separator].get(), k(K::maxsplit)));
    f.line(71);  // if len(fields) != 5:
    Py_ssize_t count_of_fields = PyObject_Size(f[r::fields]);
    if (count_of_fields < 0) return f.fail();
    if (count_of_fields != 5) {
        f.line(72);  // payload = item taken as bytes
        f[r::payload] = TRY(as_bytes(item));
        f.line(73);  // return unpack(payload)
        f[r::message] = TRY(call_global(f, K::unpack, f[r::payload]));
        return deliver;
    }
    f.line(75);  // head, index_text, count_text, label, body = fields
    {
        Ref fields[5];
        CHECK(unpack(f[r::fields], fields, 5));
        const int slot_of[5] = {r::head, r::index_text, r::count_text, r::label, r::body};
        for (int i = 0; i < 5; ++i) f[slot_of[i]] = std::move(fields[i]);
    }
    f.line(77);  // try: index, count = int(index_text), int(count_text)
    bool numbered = false;
    CHECK(try_except(f, [&]() -> int {
        f.line(78);
        Ref index = TRY(Ref::steal(PyNumber_Long(f[r::index_text])));
        Ref count = TRY(Ref::steal(PyNumber_Long(f[r::count_text])));
        f[r::index] = std::move(index);
        f[r::count] = std::move(count);
        numbered = true;
        return 0;
    }, PyExc_ValueError, [&](Handler&) -> int {
        f.line(79);  // except ValueError: continue
        return 0;
    }));
    if (!numbered) return skip;
    f.line(81);  // if count > MAX_PARTS: continue   (the count comes from the peer)
    if (TRUTH(PyObject_RichCompareBool(f[r::count], k(K::max_parts), Py_GT))) return skip;
    // A head or label that is no UTF-8 keys nothing: the part is skipped.
    //     try: head_text = ...; label_text = ...
    //     except UnicodeDecodeError: continue
    bool decoded = false;
    CHECK(try_except(f, [&]() -> int {
        f.line(83);  // head_text = head taken as text
        f[r::head_text] = TRY(as_text(f[r::head]));
        f.line(84);  // label_text = label taken as text
        f[r::label_text] = TRY(as_text(f[r::label]));
        decoded = true;
        return 0;
    }, PyExc_UnicodeDecodeError, pass));
    if (!decoded) return skip;
    f.line(86);  // key = (label_text, head_text)
    f[r::key] = TRY(tuple_of(f[r::label_text].get(), f[r::head_text].get()));
    f.line(88);  // if count == 1:
    if (TRUTH(equal(f[r::count], shared(S::one)))) {
        f.line(90);  // if len(body) == 0: return {"channel": label_text, "id": head_text}
        Py_ssize_t size = PyObject_Size(f[r::body]);
        if (size < 0) return f.fail();
        if (size == 0) {
            f[r::message] = TRY(dict_display({{k(K::channel_key), f[r::label_text]}, {k(K::id_key), f[r::head_text]}}));
            return deliver;
        }
        f.line(93);  // payload = body taken as bytes
        f[r::payload] = TRY(as_bytes(f[r::body]));
        return unpack_message(f, 94, 96, f[r::payload]);
    }
    f.line(100);  // collected = parts.setdefault(key, [None] * count)
    {
        PyObject* parts = f[r::parts];
        if (parts == nullptr) {
            unbound_local(K::parts);
            return f.fail();
        }
        f[r::collected] = TRY(set_aside(parts, f[r::key], f[r::count]));
    }
    f.line(101);  // collected[index] = body   (a negative index is out of range too)
    if (TRUTH(PyObject_RichCompareBool(f[r::index], shared(S::zero), Py_LT))) {
        PyErr_SetString(PyExc_IndexError, "list assignment index out of range");
        return f.fail();
    }
    bool filling = holds_none(f[r::collected], f[r::index]);
    CHECK(PyObject_SetItem(f[r::collected], f[r::index], f[r::body]));
    f.line(102);  // if None in collected: continue   (a count kept in the tally: see still_missing)
    if (TRUTH(still_missing(tally, f[r::collected], filling, f[r::body]))) return skip;
    // Pieces that mix bytes and text do not join: the message's pieces are
    // dropped, and reading goes on.
    //     try: joined = ...
    //     except TypeError: del parts[key]; continue
    bool joined = false;
    CHECK(try_except(f, [&]() -> int {
        f.line(106);  // joined = b"".join(collected) if isinstance(body, bytes)
        if (TRUTH(isinstance_bytes(f[r::body]))) {
            f[r::joined] = TRY(Ref::steal(_PyBytes_Join(k(K::empty_bytes), f[r::collected])));
        } else {
            f.line(107);  //     else "".join(collected).encode("utf-8", "strict")
            Ref text = TRY(Ref::steal(PyUnicode_Join(k(K::empty_text), f[r::collected])));
            f[r::joined] =
                TRY(call_type_method(&PyUnicode_Type, k(K::encode), text.get(), k(K::utf8), k(K::strict)));
        }
        joined = true;
        return 0;
    }, PyExc_TypeError, [&](Handler&) -> int {
        CHECK(PyObject_DelItem(f[r::parts], f[r::key]));
        return forget(tally, f[r::collected]);
    }));
    if (!joined) return skip;
    f.line(109);  // del parts[key]
    CHECK(PyObject_DelItem(f[r::parts], f[r::key]));
    return unpack_message(f, 110, 112, f[r::joined]);
}

}  // namespace

//     async def receive(self) -> Optional[Any]:
Body receive(Frame& f) {
    f[r::parts] = CO_TRY(Ref::steal(PyDict_New()));
    GcRef tally(f);  // the None slots of each list of parts (see still_missing)
    f.line(43);  // try:
    bool failed = false;
    {
        f.line(44);  // async for item in self.pieces:
        GcRef it(f);
        {
            Ref source = getattr(f[r::self], K::pieces);
            if (source) it = aiter(source);
        }
        failed = !it;
        if (failed) f.fail();
        for (bool first = true; !failed; first = false) {
            f.line(44);
            if (!first && f.tick() < 0) {
                failed = true;
                f.fail();
                break;
            }
            Ref item;
            {
                Ref next_item = anext_awaitable(it);
                if (next_item) item = co_await await_(f, std::move(next_item), AwaitKind::anext);
            }
            if (!item) {
                if (end_of_async_iteration()) break;
                failed = true;
                f.fail();
                break;
            }
            f[r::item] = std::move(item);
            int step = control_item(f);
            if (step < 0) {
                failed = true;
                break;
            }
            if (step == skip) continue;
            if (step == deliver) {
                // try: await self.send_control("pong", data={"ok": True})
                // except Exception: pass
                f.line(51);
                f.line(52);
                Ref sent;
                {
                    Ref awaitable = reply(f);
                    if (awaitable) sent = co_await await_(f, std::move(awaitable));
                }
                if (!sent) {
                    f.fail();
                    int passed_on = 0;
                    {
                        Handler h;
                        if (!h.matches(PyExc_Exception)) passed_on = h.reraise();
                    }
                    // A cancellation passes the clause of line 51 and then
                    // the one of line 47 sees it.
                    if (passed_on < 0 && skip_undecodable(f) < 0) {
                        failed = true;
                        break;
                    }
                    if (passed_on < 0) continue;
                }
                co_return f[r::control].copy();  // return control
            }
            step = message_part(f, tally);
            if (step < 0) {
                failed = true;
                break;
            }
            if (step == deliver) co_return f[r::message].copy();  // return message
        }
    }
    if (!failed) co_return Ref::none();
    // except Exception as error: raise error
    CO_CHECK(except_(f, [&](Handler& h) -> int {
        f.line(116);
        if (!h.matches(PyExc_Exception)) return h.reraise();
        h.bind(f[r::error]);
        raise(f[r::error]);
        return f.fail();
    }));
    co_return Ref::none();
}

//     async def send(self, message: Any) -> None:
Body send(Frame& f) {
    namespace slot = slots::send;
    f.line(21);  // label = message.get("channel", "default")
    f[slot::label] = CO_TRY(call_with_pair(f[slot::message], K::get, K::label_args));
    f.line(22);  // head = str(message.get("id", "message"))
    {
        Ref head = CO_TRY(call_with_pair(f[slot::message], K::get, K::head_args));
        f[slot::head] = CO_TRY(str(head));
    }
    f.line(23);  // payload = pack(message)
    f[slot::payload] = CO_TRY(call_global(f, K::pack, f[slot::message]));
    f.line(24);  // for piece in chunk_rows(payload, label, head):
    GcRef it(f);
    {
        Ref rows_of = CO_TRY(load_global(f, K::chunk_rows));
        Ref rows = CO_TRY(call(rows_of, f[slot::payload].get(), f[slot::label].get(), f[slot::head].get()));
        it = CO_TRY(iterate(rows));
    }
    for (;;) {
        f.line(24);
        Ref piece;
        if (!CO_TRUTH(next(it, piece))) break;
        f[slot::piece] = std::move(piece);
        f.line(25);  // try:
        f.line(26);  // await self.pieces.send_piece(piece)
        Ref sent;
        {
            Ref pieces = getattr(f[slot::self], K::pieces);
            Ref awaitable = pieces ? call_method(pieces, K::send_piece, f[slot::piece].get()) : Ref();
            pieces.reset();
            if (awaitable) sent = co_await await_(f, std::move(awaitable));
        }
        if (!sent) {
            // except Exception as error: raise error
            CO_CHECK(except_(f, [&](Handler& h) -> int {
                f.line(27);
                if (!h.matches(PyExc_Exception)) return h.reraise();
                h.bind(f[slot::error]);
                f.line(28);
                raise(f[slot::error]);
                return f.fail();
            }));
        }
        f.line(24);
        CO_CHECK(f.tick());
    }
    co_return Ref::none();
}

}  // namespace tamarack
