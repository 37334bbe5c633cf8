// The compiled function type: its attributes, its descriptor binding, and
// the calls of its code (argument binding with the interpreter's order of
// checks and texts, the plain-call paths).
#include <grove/constants.hpp>
#include <grove/function.hpp>
#include <grove/gen.hpp>

#include "private.hpp"

#include <structmember.h>

#include <alloca.h>
#include <cstring>
#include <new>

namespace grove {

namespace {

// Builds the callable object for compiled functions and carries each call from the interpreter to
// the function's code. A call enters through the vectorcall pointer and goes to the code's plain
// path when its arguments already fit or can be put in parameter order with borrowed references.
// Calls that do not fit are bound into owned slots, and that is where argument errors are raised.
// Each object owns the references in its context and the fields below it, but holds its Code by
// plain pointer. The type must be readied before a function is made, because allocation and
// attribute access rely on its filled-in fields.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const Code* code;
    CallContext context;  // globals, builtins, defaults, closure, name, qualname
    PyObject* module;
    PyObject* doc;
    PyObject* kwdefaults;
    PyObject* annotations;
    PyObject* dict;
    PyObject* weakreflist;
};

FunctionObject* as_function(PyObject* o) { return reinterpret_cast<FunctionObject*>(o); }

// ---- argument binding: the interpreter's order of checks and its texts ----

PyObject* varname(const Code& c, Py_ssize_t i) {
    // Slot numbers and indexes into co_localsplusnames agree for parameters, so a slot's index
    // also finds its name.
    return PyTuple_GET_ITEM(c.code->co_localsplusnames, i);
}

// Joins names that are already repr'd. For three of them the last two become the tail ", 'b', and
// 'c'", the list is cut to ['a'], and the two parts give "'a', 'b', and 'c'". The caller's list is
// used up in the process. If a step fails, the function returns with that step's exception set in
// place of the TypeError.
void format_missing(const char* kind, PyObject* names, PyObject* qualname) {
    Py_ssize_t len = PyList_GET_SIZE(names);
    Ref name_str;
    if (len == 1) {
        name_str = Ref::borrow(PyList_GET_ITEM(names, 0));
    } else if (len == 2) {
        name_str = Ref::steal(PyUnicode_FromFormat("%U and %U", PyList_GET_ITEM(names, 0), PyList_GET_ITEM(names, 1)));
    } else {
        Ref tail = Ref::steal(
            PyUnicode_FromFormat(", %U, and %U", PyList_GET_ITEM(names, len - 2), PyList_GET_ITEM(names, len - 1)));
        // len was read before this cut, so the message still reports the full count.
        if (!tail || PyList_SetSlice(names, len - 2, len, nullptr) < 0) return;
        Ref comma = Ref::steal(PyUnicode_FromString(", "));
        if (!comma) return;
        Ref head = Ref::steal(PyUnicode_Join(comma, names));
        if (!head) return;
        name_str = Ref::steal(PyUnicode_Concat(head, tail));
    }
    if (!name_str) return;
    PyErr_Format(PyExc_TypeError, "%U() missing %i required %s argument%s: %U", qualname, static_cast<int>(len), kind,
                 len == 1 ? "" : "s", name_str.get());
}

// A defcount of -1 selects the keyword-only parameters; other values select the positional ones
// without a default. With argc 3 and one default, slots 0 and 1 are examined. missing must equal
// the number of empty slots in that range, since the list is created at that size and filled by
// index.
void missing_arguments(const Code& c, Py_ssize_t missing, Py_ssize_t defcount, Ref* slots, PyObject* qualname) {
    bool positional = defcount != -1;
    Ref names = Ref::steal(PyList_New(missing));
    if (!names) return;
    Py_ssize_t start = positional ? 0 : c.spec->argc;
    Py_ssize_t end = positional ? c.spec->argc - defcount : c.spec->argc + c.spec->kwonly;
    Py_ssize_t j = 0;
    for (Py_ssize_t i = start; i < end; ++i) {
        if (slots[i]) continue;
        PyObject* name = PyObject_Repr(varname(c, i));
        if (name == nullptr) return;
        PyList_SET_ITEM(names.get(), j++, name);
    }
    format_missing(positional ? "positional" : "keyword-only", names, qualname);
}

// Needs the keywords to be bound already, because it counts the filled keyword-only slots for the
// text. For one positional parameter, two values and one keyword-only argument it gives "takes 1
// positional argument but 2 positional arguments (and 1 keyword-only argument) were given".
void too_many_positional(const Code& c, Py_ssize_t given, PyObject* defaults, Ref* slots, PyObject* qualname) {
    Py_ssize_t argc = c.spec->argc;
    Py_ssize_t kwonly_given = 0;
    for (Py_ssize_t i = argc; i < argc + c.spec->kwonly; ++i)
        if (slots[i]) ++kwonly_given;
    Py_ssize_t defcount = defaults == nullptr ? 0 : PyTuple_GET_SIZE(defaults);
    bool plural;
    Ref sig;
    if (defcount) {
        // A range such as "from 1 to 2" takes the plural even when its upper end is 1.
        plural = true;
        sig = Ref::steal(PyUnicode_FromFormat("from %zd to %zd", argc - defcount, argc));
    } else {
        plural = argc != 1;
        sig = Ref::steal(PyUnicode_FromFormat("%zd", argc));
    }
    if (!sig) return;
    Ref kwonly_sig;
    if (kwonly_given) {
        kwonly_sig = Ref::steal(PyUnicode_FromFormat(" positional argument%s (and %zd keyword-only argument%s)",
                                                     given != 1 ? "s" : "", kwonly_given,
                                                     kwonly_given != 1 ? "s" : ""));
    } else {
        kwonly_sig = Ref::steal(PyUnicode_FromString(""));
    }
    if (!kwonly_sig) return;
    PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd%U %s given", qualname, sig.get(),
                 plural ? "s" : "", given, kwonly_sig.get(), given == 1 && !kwonly_given ? "was" : "were");
}

// True means an exception is set, either the TypeError or a failure met on the way, and the caller
// must stop. False means no keyword matches a positional-only name, so the caller reports an
// unexpected keyword instead.
bool positional_only_passed_as_keyword(const Code& c, PyObject* kwnames, PyObject* qualname) {
    Ref names = Ref::steal(PyList_New(0));
    if (!names) return true;
    Py_ssize_t kwcount = PyTuple_GET_SIZE(kwnames);
    for (int i = 0; i < c.spec->posonly; ++i) {
        PyObject* posonly = varname(c, i);
        for (Py_ssize_t j = 0; j < kwcount; ++j) {
            PyObject* kw = PyTuple_GET_ITEM(kwnames, j);
            int eq = kw == posonly ? 1 : PyObject_RichCompareBool(posonly, kw, Py_EQ);
            if (eq < 0) return true;
            if (eq > 0 && PyList_Append(names, kw) < 0) return true;
        }
    }
    if (PyList_GET_SIZE(names.get()) == 0) return false;
    Ref comma = Ref::steal(PyUnicode_FromString(", "));
    if (!comma) return true;
    Ref joined = Ref::steal(PyUnicode_Join(comma, names));
    if (!joined) return true;
    PyErr_Format(PyExc_TypeError, "%U() got some positional-only arguments passed as keyword arguments: '%U'",
                 qualname, joined.get());
    return true;
}

// Fills slots[0 .. nparams) from a vectorcall; -1 with TypeError set.
int bind(FunctionObject* fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Ref* slots) {
    // Slots run positional, keyword-only, then the *args tuple, then the **kwargs dict. For f(a,
    // b, *r, k, **kw), argc is 2 and total is 3, so the tuple is slot 3 and the dict slot 4. The
    // slots must be null on entry, since an empty slot is what marks a parameter as not yet given.
    // On failure the slots filled so far stay as they are, and the caller's Slots releases them.
    const Code& c = *fn->code;
    const CodeSpec& s = *c.spec;
    const Py_ssize_t argc = s.argc;
    const Py_ssize_t total = argc + s.kwonly;
    const bool has_varargs = s.flags & co::varargs;

    PyObject* kwdict = nullptr;
    if (s.flags & co::varkeywords) {
        Py_ssize_t i = total + (has_varargs ? 1 : 0);
        slots[i] = Ref::steal(PyDict_New());
        if (!slots[i]) return -1;
        kwdict = slots[i].get();
    }
    // Only the first argc values go to named slots. Any surplus goes into the *args tuple, or is
    // reported after the keywords have been bound.
    Py_ssize_t n = nargs > argc ? argc : nargs;
    for (Py_ssize_t j = 0; j < n; ++j) slots[j] = Ref::borrow(args[j]);
    if (has_varargs) {
        slots[total] = Ref::steal(PyTuple_New(nargs - n));
        if (!slots[total]) return -1;
        // PyTuple_SET_ITEM takes over a reference, so each borrowed argument needs a new one.
        for (Py_ssize_t j = n; j < nargs; ++j) PyTuple_SET_ITEM(slots[total].get(), j - n, Py_NewRef(args[j]));
    }

    if (kwnames != nullptr) {
        Py_ssize_t kwcount = PyTuple_GET_SIZE(kwnames);
        PyObject** names = &PyTuple_GET_ITEM(c.code->co_localsplusnames, 0);
        for (Py_ssize_t i = 0; i < kwcount; ++i) {
            PyObject* keyword = PyTuple_GET_ITEM(kwnames, i);
            // Keyword values follow the positional ones in args, in the order of kwnames.
            PyObject* value = args[nargs + i];
            if (!PyUnicode_Check(keyword)) {
                PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", fn->context.qualname);
                return -1;
            }
            // The search starts after the positional-only names, so a keyword equal to one of them
            // does not match here. It lands in **kwargs if there is one, and is otherwise an
            // error.
            Py_ssize_t j = s.posonly;
            for (; j < total; ++j)
                if (names[j] == keyword) break;
            if (j == total) {
                // Equal strings need not be the same object, so the comparison by value runs once
                // the identity scan has found nothing. It can raise, hence the check for a
                // negative result.
                for (j = s.posonly; j < total; ++j) {
                    int eq = PyObject_RichCompareBool(keyword, names[j], Py_EQ);
                    if (eq < 0) return -1;
                    if (eq > 0) break;
                }
            }
            if (j == total) {
                if (kwdict == nullptr) {
                    // This more specific text comes first. It looks through all the keywords of
                    // the call, not just the current one, and the general text follows only if
                    // none of them names a positional-only parameter.
                    if (s.posonly && positional_only_passed_as_keyword(c, kwnames, fn->context.qualname)) return -1;
                    PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", fn->context.qualname,
                                 keyword);
                    return -1;
                }
                if (PyDict_SetItem(kwdict, keyword, value) < 0) return -1;
                continue;
            }
            // The slot was filled by a positional argument or an earlier keyword, as in f(1, a=2)
            // for a first parameter a.
            if (slots[j]) {
                PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", fn->context.qualname, keyword);
                return -1;
            }
            slots[j] = Ref::borrow(value);
        }
    }

    // Comes after the keyword loop, so a bad keyword is reported before a surplus of positional
    // arguments and the message can count the keyword-only ones given.
    if (nargs > argc && !has_varargs) {
        too_many_positional(c, nargs, fn->context.defaults, slots, fn->context.qualname);
        return -1;
    }
    if (nargs < argc) {
        Py_ssize_t defcount = fn->context.defaults == nullptr ? 0 : PyTuple_GET_SIZE(fn->context.defaults);
        // m is the first parameter with a default. It goes negative when __defaults__ has been set
        // to a tuple longer than the parameter list; no parameter is then required.
        Py_ssize_t m = argc - defcount;
        Py_ssize_t missing = 0;
        for (Py_ssize_t i = nargs; i < m; ++i)
            if (!slots[i]) ++missing;
        if (missing) {
            missing_arguments(c, missing, defcount, slots, fn->context.qualname);
            return -1;
        }
        // Skips the defaults of parameters filled by position. With argc 4, two defaults and three
        // arguments, m is 2 and i starts at 1, so only slot 3 can take a default, defaults[1]. The
        // slot test keeps values that came by keyword.
        for (Py_ssize_t i = n > m ? n - m : 0; i < defcount; ++i)
            if (!slots[m + i]) slots[m + i] = Ref::borrow(PyTuple_GET_ITEM(fn->context.defaults, i));
    }
    if (s.kwonly > 0) {
        Py_ssize_t missing = 0;
        for (Py_ssize_t i = argc; i < total; ++i) {
            // Keyword-only defaults are looked up by name at each call, so changes made to the
            // __kwdefaults__ dict take effect at once.
            if (slots[i]) continue;
            if (fn->kwdefaults != nullptr) {
                PyObject* def = PyDict_GetItemWithError(fn->kwdefaults, varname(c, i));
                if (def != nullptr) {
                    slots[i] = Ref::borrow(def);
                    continue;
                }
                // A null result with no exception means the name has no default; with an
                // exception, the lookup itself failed.
                if (PyErr_Occurred()) return -1;
            }
            ++missing;
        }
        if (missing) {
            missing_arguments(c, missing, -1, slots, fn->context.qualname);
            return -1;
        }
    }
    return 0;
}

// ---- the call ----

// The frame's slots: on the stack, owned for the duration of the call.
struct Slots {
    PyObject** raw;
    int n;
    Ref* refs() const noexcept { return reinterpret_cast<Ref*>(raw); }
    ~Slots() {
        for (int i = 0; i < n; ++i) Py_XDECREF(raw[i]);
    }
};
// refs() views the array of object pointers as an array of Ref, so the two must have the same
// stride.
static_assert(sizeof(Ref) == sizeof(PyObject*), "a Ref is one pointer");

constexpr int kInlineSlots = 8;

// Every other call: keywords, defaults, variable arguments, many slots,
// generator functions, empty bodies.
[[gnu::noinline]] PyObject* bound_call(FunctionObject* fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const Code& c = *fn->code;
    const CodeSpec& s = *c.spec;
    PyObject* inline_storage[kInlineSlots];
    // The alloca memory lasts until this function returns, so it has to be taken here and not in a
    // helper.
    PyObject** raw = c.nslots <= kInlineSlots
                         ? inline_storage
                         : static_cast<PyObject**>(alloca(sizeof(PyObject*) * static_cast<size_t>(c.nslots)));
    Slots slots{raw, c.nslots};
    // When the parameters are all positional and exactly that many values come without keywords,
    // there is nothing to check, and the arguments are copied straight into the slots.
    if (kwnames == nullptr && nargs == s.argc && c.nparams == s.argc) {
        // The slots own what they hold, while the caller's arguments are borrowed, so each one
        // gets a new reference.
        for (Py_ssize_t j = 0; j < nargs; ++j) raw[j] = Py_NewRef(args[j]);
        detail::clear_slots(raw, static_cast<int>(nargs), c.nslots);
    } else {
        detail::clear_slots(raw, 0, c.nslots);
        if (bind(fn, args, nargs, kwnames, slots.refs()) < 0) return nullptr;
    }
    // The closure cells go after the named variables, cell i in slot nvarnames + i. The closure is
    // read without a check here, relying on the size test in make_function.
    for (int i = 0; i < c.nfreevars; ++i) raw[c.nvarnames + i] = Py_NewRef(PyTuple_GET_ITEM(fn->context.closure, i));
    // Calling a generator function makes the generator from the bound slots instead of going
    // through Frame::run.
    if (s.flags & co::makes_generator)
        return make_generator(c, fn->context.globals, fn->context.builtins, slots.refs(), fn->context.name,
                              fn->context.qualname)
            .release();
    // Tested only after binding, so a function with no body to run still rejects bad arguments.
    if (s.impl == nullptr) Py_RETURN_NONE;
    return Frame::run(c, fn->context.globals, fn->context.builtins, slots.refs());
}

// The arguments of a call to a function without variable arguments, in
// parameter order (borrowed, defaults filled in), when each keyword names
// a parameter not given otherwise (by identity: the names of calls and of
// code objects are interned).  False when the call needs the general
// binding and its checks.
bool order_arguments(FunctionObject* fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     PyObject** ordered) {
    // For f(a, b=1, c=2) called as f(x, c=y), ordered first holds x, null, y. first_default is 1,
    // so b takes defaults[0] and c is left alone. On false the contents of ordered are to be
    // ignored and no exception is pending, so the caller can start over with bound_call, which
    // words the error if there is one.
    const Code& c = *fn->code;
    const Py_ssize_t argc = c.spec->argc;
    const Py_ssize_t total = c.nparams;
    if (nargs > argc) return false;
    for (Py_ssize_t j = 0; j < total; ++j) ordered[j] = j < nargs ? args[j] : nullptr;
    if (kwnames != nullptr) {
        PyObject** names = &PyTuple_GET_ITEM(c.code->co_localsplusnames, 0);
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t i = 0; i < nkw; ++i) {
            PyObject* keyword = PyTuple_GET_ITEM(kwnames, i);
            Py_ssize_t j = c.spec->posonly;
            while (j < total && names[j] != keyword) ++j;
            // No name matched by identity, or the parameter already has a value. An equal but
            // distinct string also ends here, and bind then compares it by value.
            if (j == total || ordered[j] != nullptr) return false;
            ordered[j] = args[nargs + i];
        }
    }
    PyObject* defaults = fn->context.defaults;
    Py_ssize_t first_default = argc - (defaults != nullptr ? PyTuple_GET_SIZE(defaults) : 0);
    for (Py_ssize_t j = nargs; j < argc; ++j) {
        if (ordered[j] != nullptr) continue;
        // A required parameter has no value; bind will raise the error for it.
        if (j < first_default) return false;
        ordered[j] = PyTuple_GET_ITEM(defaults, j - first_default);
    }
    for (Py_ssize_t j = argc; j < total; ++j) {
        if (ordered[j] != nullptr) continue;
        // A dict subclass is accepted by the __kwdefaults__ setter but left to bind here.
        if (fn->kwdefaults == nullptr || !PyDict_CheckExact(fn->kwdefaults)) return false;
        ordered[j] = PyDict_GetItemWithError(fn->kwdefaults, varname(c, j));
        if (ordered[j] == nullptr) {
            // False promises that no exception is pending, so a failed lookup is dropped and bind
            // repeats it.
            PyErr_Clear();
            return false;
        }
    }
    return true;
}

// Declared ahead because positional_call falls back to it, while its definition needs
// variadic_call.
PyObject* sorted_call(FunctionObject* fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// A call with positional arguments only of a function with a plain path
// whose parameters are not all positional: keyword-only parameters, each
// left to its default, take the plain path too.  (Out of line, so that the
// common calls' path stays small.)
[[gnu::noinline]] PyObject* positional_call(FunctionObject* fn, PyObject* const* args, Py_ssize_t nargs) {
    const Code& c = *fn->code;
    if (!(c.spec->flags & (co::varargs | co::varkeywords))) {
        PyObject* ordered[Frame::kCallSlots];
        // ordered gives a value to every parameter, so the count passed is nparams and not the
        // caller's nargs.
        if (order_arguments(fn, args, nargs, nullptr, ordered)) return c.plain_call(c, fn->context, ordered, c.nparams);
    }
    return sorted_call(fn, args, nargs, nullptr);
}

// A call with positional arguments only of a function with *args or
// **kwargs (and no keyword-only parameters), at least its positional
// parameters given: the rest of the arguments make the *args tuple, an
// empty dict the **kwargs.
PyObject* variadic_call(FunctionObject* fn, PyObject* const* args, Py_ssize_t nargs) {
    const Code& c = *fn->code;
    const CodeSpec& s = *c.spec;
    const Py_ssize_t argc = s.argc;
    // Reached with **kwargs but no *args: surplus positional arguments have nowhere to go, and
    // bound_call raises the TypeError.
    if (nargs > argc && !(s.flags & co::varargs)) return bound_call(fn, args, nargs, nullptr);
    PyObject* ordered[Frame::kCallSlots];
    Py_ssize_t n = 0;
    for (; n < argc; ++n) ordered[n] = args[n];
    // ordered holds borrowed pointers, so these two must keep the tuple and the dict alive until
    // plain_call has returned.
    Ref rest, keywords;
    if (s.flags & co::varargs) {
        rest = Ref::steal(PyTuple_New(nargs - argc));
        if (!rest) return nullptr;
        for (Py_ssize_t j = argc; j < nargs; ++j) PyTuple_SET_ITEM(rest.get(), j - argc, Py_NewRef(args[j]));
        // With no keyword-only parameters, the tuple comes right after the positional ones and the
        // dict after it, the same order as in bind.
        ordered[n++] = rest.get();
    }
    if (s.flags & co::varkeywords) {
        keywords = Ref::steal(PyDict_New());
        if (!keywords) return nullptr;
        ordered[n++] = keywords.get();
    }
    return c.plain_call(c, fn->context, ordered, n);
}

// The calls that the plain path of a function takes after some sorting
// of the arguments (keywords, variable arguments), else the general binding.
[[gnu::noinline]] PyObject* sorted_call(FunctionObject* fn, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
    // A code without a plain path goes directly to bound_call. Variadic functions qualify for the
    // plain path only without keywords, without keyword-only parameters and with all the
    // positional parameters given; defaults of a variadic function are thus filled in by bind.
    const Code& c = *fn->code;
    if (c.plain_call != nullptr) {
        const CodeSpec& s = *c.spec;
        if (!(s.flags & (co::varargs | co::varkeywords))) {
            PyObject* ordered[Frame::kCallSlots];
            if (order_arguments(fn, args, nargs, kwnames, ordered))
                return c.plain_call(c, fn->context, ordered, c.nparams);
        } else if (kwnames == nullptr && s.kwonly == 0 && nargs >= s.argc) {
            return variadic_call(fn, args, nargs);
        }
    }
    // An empty name tuple means the same as none. Passing null lets bound_call use its direct
    // copy.
    if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) == 0) kwnames = nullptr;
    return bound_call(fn, args, nargs, kwnames);
}

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    FunctionObject* fn = as_function(callable);
    const Code& c = *fn->code;
    // nargsf can carry the vectorcall offset flag in its top bit, which this macro removes.
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // The common calls: positional arguments fill the parameters as they
    // are, or defaults the last of them.
    if (kwnames == nullptr && c.plain_call != nullptr && c.nparams == c.spec->argc) [[likely]] {
        Py_ssize_t argc = c.spec->argc;
        // With three parameters and two defaults, calls with one, two or three arguments go
        // straight to plain_call. Zero or four arguments fall through to sorted_call and end in an
        // error from bind. The defaults are read anew at each call, so setting __defaults__
        // affects the next one.
        PyObject* defaults = fn->context.defaults;
        if (nargs == argc || (nargs < argc && defaults != nullptr && nargs >= argc - PyTuple_GET_SIZE(defaults)))
            [[likely]] return c.plain_call(c, fn->context, args, nargs);
    } else if (kwnames == nullptr && c.plain_call != nullptr) {
        return positional_call(fn, args, nargs);
    }
    return sorted_call(fn, args, nargs, kwnames);
}

// ---- the type ----

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    // Visits the references the object owns, so the collector can find cycles such as a function
    // stored in its own globals. code is left out because no reference to it is held. A new owned
    // field has to be added here, in function_clear and in make_function.
    FunctionObject* fn = as_function(self);
    Py_VISIT(fn->context.globals);
    Py_VISIT(fn->context.builtins);
    Py_VISIT(fn->context.name);
    Py_VISIT(fn->context.qualname);
    Py_VISIT(fn->module);
    Py_VISIT(fn->doc);
    Py_VISIT(fn->context.defaults);
    Py_VISIT(fn->kwdefaults);
    Py_VISIT(fn->annotations);
    Py_VISIT(fn->context.closure);
    Py_VISIT(fn->dict);
    return 0;
}

// Py_CLEAR nulls each field before releasing the old value, so code run by the release does not
// meet a dangling pointer. Running it a second time does nothing, which matters because dealloc
// calls it even if the collector already has.
int function_clear(PyObject* self) {
    FunctionObject* fn = as_function(self);
    Py_CLEAR(fn->context.globals);
    Py_CLEAR(fn->context.builtins);
    Py_CLEAR(fn->module);
    Py_CLEAR(fn->context.defaults);
    Py_CLEAR(fn->kwdefaults);
    Py_CLEAR(fn->doc);
    Py_CLEAR(fn->dict);
    Py_CLEAR(fn->context.closure);
    Py_CLEAR(fn->annotations);
    // name and qualname stay: messages and repr may still need them.
    return 0;
}

void function_dealloc(PyObject* self) {
    FunctionObject* fn = as_function(self);
    // Untracking comes first, so that a collection started by one of the releases below does not
    // visit a half-emptied object.
    PyObject_GC_UnTrack(self);
    // Weak references are cleared while the fields are still in place, because their callbacks can
    // run Python code.
    if (fn->weakreflist != nullptr) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(fn->context.name);
    Py_CLEAR(fn->context.qualname);
    PyObject_GC_Del(self);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->context.qualname, self);
}

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    // Looked up on the class, the function is returned itself; looked up on an instance, it
    // becomes a method bound to that instance.
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* get_code(PyObject* self, void*) {
    return Py_NewRef(reinterpret_cast<PyObject*>(as_function(self)->code->code));
}

// Unset attributes are stored as null and shown to Python as None.
PyObject* get_or_none(PyObject* v) { return Py_NewRef(v != nullptr ? v : Py_None); }

PyObject* get_defaults(PyObject* self, void*) { return get_or_none(as_function(self)->context.defaults); }
// Deleting the attribute arrives as a null value and has the same effect as assigning None.
// Storing null for both keeps one form of "no defaults", the one the call paths test for.
int set_defaults(PyObject* self, PyObject* value, void*) {
    if (value == Py_None) value = nullptr;
    if (value != nullptr && !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    // The new value is stored before the old one is released, since that release can run code that
    // looks at this function again.
    Py_XSETREF(as_function(self)->context.defaults, Py_XNewRef(value));
    return 0;
}

PyObject* get_kwdefaults(PyObject* self, void*) { return get_or_none(as_function(self)->kwdefaults); }
// Takes None and deletion as "no defaults", as set_defaults does. The dict is stored and not
// copied, so the caller's later changes to it are seen by calls.
int set_kwdefaults(PyObject* self, PyObject* value, void*) {
    if (value == Py_None) value = nullptr;
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(as_function(self)->kwdefaults, Py_XNewRef(value));
    return 0;
}

// The dict is made on first access and kept, so that entries added through it persist. After
// deletion or assignment of None, the next read starts with a new empty dict.
PyObject* get_annotations(PyObject* self, void*) {
    FunctionObject* fn = as_function(self);
    if (fn->annotations == nullptr) {
        fn->annotations = PyDict_New();
        if (fn->annotations == nullptr) return nullptr;
    }
    return Py_NewRef(fn->annotations);
}
int set_annotations(PyObject* self, PyObject* value, void*) {
    if (value == Py_None) value = nullptr;
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(as_function(self)->annotations, Py_XNewRef(value));
    return 0;
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_function(self)->context.name); }
int set_name(PyObject* self, PyObject* value, void*) {
    return detail::set_text(&as_function(self)->context.name, value, "__name__");
}

PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_function(self)->context.qualname); }
// The name set here is the one that later argument errors, the repr and __reduce__ use.
int set_qualname(PyObject* self, PyObject* value, void*) {
    return detail::set_text(&as_function(self)->context.qualname, value, "__qualname__");
}

// __code__ has no setter, so assigning to it raises AttributeError.
PyGetSetDef function_getset[] = {
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// T_OBJECT shows a null field as None, so a function without a closure has __closure__ equal to
// None. The READONLY entries are those the call paths use without checking them again.
PyMemberDef function_members[] = {
    {"__closure__", T_OBJECT, offsetof(FunctionObject, context.closure), READONLY, nullptr},
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    {"__globals__", T_OBJECT, offsetof(FunctionObject, context.globals), READONLY, nullptr},
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {"__builtins__", T_OBJECT, offsetof(FunctionObject, context.builtins), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Pickled and copied by reference, as functions are.
PyObject* function_reduce(PyObject* self, PyObject*) { return Py_NewRef(as_function(self)->context.qualname); }

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Only the header is set here; ready_function_type fills in the rest before PyType_Ready.
PyTypeObject FunctionType = {
    PyVarObject_HEAD_INIT(nullptr, 0)
};

}  // namespace

PyTypeObject* function_type() noexcept { return &FunctionType; }

int ready_function_type() {
    PyTypeObject* t = &FunctionType;
    // A repeated call leaves a type that is already in use untouched.
    if (t->tp_flags & Py_TPFLAGS_READY) return 0;
    t->tp_name = "grove.compiled_function";
    t->tp_basicsize = sizeof(FunctionObject);
    // The vectorcall flag goes with tp_vectorcall_offset below. The method descriptor flag lets
    // the interpreter call obj.f(x) by passing obj as the first argument, without creating a bound
    // method.
    t->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
    t->tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    // Calls through tp_call are turned into vectorcalls, so both routes bind arguments in the same
    // way.
    t->tp_call = PyVectorcall_Call;
    t->tp_dealloc = function_dealloc;
    t->tp_repr = function_repr;
    t->tp_traverse = function_traverse;
    t->tp_clear = function_clear;
    t->tp_descr_get = function_descr_get;
    t->tp_getset = function_getset;
    t->tp_members = function_members;
    t->tp_methods = function_methods;
    t->tp_dictoffset = offsetof(FunctionObject, dict);
    t->tp_weaklistoffset = offsetof(FunctionObject, weakreflist);
    if (PyType_Ready(t) < 0) return -1;
    return Frame::ready();
}

Ref make_function(const Frame& creator, int code_index, const FunctionInit& init) {
    const Code& c = detail::module_of(creator).codes[code_index];
    // __module__ comes from __name__ in the creator's globals. A missing name leaves it null; only
    // a lookup that raises stops the creation.
    PyObject* module = PyDict_GetItemWithError(creator.globals(), shared(S::dunder_name));
    if (module == nullptr && PyErr_Occurred()) return {};
    Ref kwdefaults, annotations;
    // Each function gets its own copies of these dicts, so changing one function's __kwdefaults__
    // does not reach the dict passed in. The copies are made before the object is allocated,
    // because a failure after that would have to deal with fields not yet set.
    if (init.kwdefaults != nullptr && !(kwdefaults = Ref::steal(PyDict_Copy(init.kwdefaults)))) return {};
    if (init.annotations != nullptr && !(annotations = Ref::steal(PyDict_Copy(init.annotations)))) return {};
    // The fields after the header start out uninitialized, so every one must be assigned before
    // the object is tracked or released.
    FunctionObject* fn = PyObject_GC_New(FunctionObject, &FunctionType);
    if (fn == nullptr) return {};
    fn->vectorcall = function_vectorcall;
    fn->code = &c;
    fn->context.globals = Py_NewRef(creator.globals());
    fn->context.builtins = Py_NewRef(creator.builtins());
    fn->context.name = Py_NewRef(reinterpret_cast<PyObject*>(c.code->co_name));
    fn->context.qualname = Py_NewRef(reinterpret_cast<PyObject*>(c.code->co_qualname));
    fn->module = Py_XNewRef(module);
    fn->doc = Py_NewRef(init.doc != nullptr ? init.doc : Py_None);
    fn->context.defaults = Py_XNewRef(init.defaults);
    fn->kwdefaults = kwdefaults.release();
    fn->annotations = annotations.release();
    fn->context.closure = Py_XNewRef(init.closure);
    fn->dict = nullptr;
    fn->weakreflist = nullptr;
    // Tracking comes after the last field is set, because a collection may traverse the object
    // from here on.
    PyObject_GC_Track(reinterpret_cast<PyObject*>(fn));
    Ref result = Ref::steal(reinterpret_cast<PyObject*>(fn));
    // bound_call copies nfreevars cells out of the closure unchecked, so a tuple of exactly that
    // size is required. result already owns the object, so the early return releases it.
    if (c.nfreevars > 0 && (init.closure == nullptr || !PyTuple_Check(init.closure) ||
                            PyTuple_GET_SIZE(init.closure) != c.nfreevars)) {
        PyErr_SetString(PyExc_SystemError, "closure does not match the code's free variables");
        return {};
    }
    return result;
}

}  // namespace grove
