/* The automation module from C, as a host sees it: opened with dlopen, reached through its
 * exported functions and the tables of functions of its objects.
 *
 *   automation_c_test MODULE
 *
 * Every failed check names the test, the line and the values; the exit status is 1 when any
 * failed. Sanitized builds open the module with RTLD_NODELETE so that leaks reported at exit
 * carry the module's symbols. */
#define _XOPEN_SOURCE 700

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tessaline/automation.h>

#ifdef TESSALINE_SANITIZED
/* Checks the loaded module from one process: Load fills lib with the exported functions, and the
   tests then create controls, call them through their tables and release what they took. They
   share current, the name printed with a failure, and failures, which decides the exit status.
   Several tests expect DllCanUnloadNow to give S_OK at some point, so a reference leaked by an
   earlier test shows up in a later one. TestRegistration changes HOME and XDG_DATA_HOME for the
   whole process and leaves them pointing into a folder it has deleted, so a test that needs them
   must run before it. */
#define OPEN_FLAGS (RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE)
#else
/* RTLD_NOW makes an unresolved symbol fail in dlopen instead of at some later call. RTLD_LOCAL
   keeps the module's symbols out of the global scope, so the tests reach them only through dlsym. */
#define OPEN_FLAGS (RTLD_NOW | RTLD_LOCAL)
#endif

/* Printed with each failed check. A test sets it before its checks, and some table loops set it
   again for each row, so that a failure names the row and not just the line in the loop. */
static const char* current = "";
/* A plain int without a lock: the functions that run on other threads use no CHECK. They hand
   their results back, and the main thread checks them after pthread_join. */
static int failures;

/* A failed check is counted and the test goes on, so the releases further down still run. The
   do-while form makes the macro a single statement, which lets it stand as the unbraced body of an
   if, as TestCoercion uses it. */
#define CHECK(cond)                                                                          \
    do {                                                                                     \
        if (!(cond)) {                                                                       \
            fprintf(stderr, "%s:%d: in %s: check failed: %s\n", __FILE__, __LINE__, current, #cond); \
            ++failures;                                                                      \
        }                                                                                    \
    } while (0)

/* The expression is evaluated once, into got_, so a call with side effects happens once. The
   wanted value is evaluated a second time when the message is printed, so it must have no side
   effects. Both sides are compared as HRESULT, which keeps a constant of another integer type from
   failing on its sign. */
#define CHECK_HR(expr, want)                                                                            \
    do {                                                                                                \
        HRESULT got_ = (expr);                                                                          \
        if (got_ != (HRESULT)(want)) {                                                                  \
            fprintf(stderr, "%s:%d: in %s: %s gave 0x%08X, expected %s (0x%08X)\n", __FILE__, __LINE__,  \
                    current, #expr, (unsigned)got_, #want, (unsigned)(want));                           \
            ++failures;                                                                                 \
        }                                                                                               \
    } while (0)

/* Filled by Load before any test runs. The pointers lead into the mapped module and are good until
   main calls dlclose. */
static struct {
    void* handle;
    TessalineDllGetClassObjectFn DllGetClassObject;
    TessalineDllCanUnloadNowFn DllCanUnloadNow;
    TessalineDllRegisterServerFn DllRegisterServer;
    TessalineDllUnregisterServerFn DllUnregisterServer;
    TessalineSysAllocStringLenFn SysAllocStringLen;
    TessalineSysFreeStringFn SysFreeString;
    TessalineSysStringLenFn SysStringLen;
    TessalineVariantInitFn VariantInit;
    TessalineVariantClearFn VariantClear;
    TessalineProcessPendingEventsFn TessalineProcessPendingEvents;
} lib;

/* Kept from the command line because TestRegistration compares the path the module writes into the
   registry with this one, resolved by realpath. */
static const char* modulePath;

/* Returns 1 when the module is open and all its expected functions are found, and 0 after printing
   the first thing that failed. main stops on 0, so the tests can call through lib without testing
   for null. */
static int Load(const char* path) {
    static const char* names[] = {"DllGetClassObject", "DllCanUnloadNow", "DllRegisterServer",
                                  "DllUnregisterServer", "SysAllocStringLen", "SysFreeString",
                                  "SysStringLen", "VariantInit", "VariantClear",
                                  "TessalineProcessPendingEvents"};
    /* Pairs with names by position: names[4], "SysAllocStringLen", fills slots[4]. The casts hide
       a wrong function type from the compiler, so a new export must be added at the same place in
       both arrays. */
    void** slots[] = {(void**)&lib.DllGetClassObject, (void**)&lib.DllCanUnloadNow, (void**)&lib.DllRegisterServer,
                      (void**)&lib.DllUnregisterServer, (void**)&lib.SysAllocStringLen, (void**)&lib.SysFreeString,
                      (void**)&lib.SysStringLen, (void**)&lib.VariantInit, (void**)&lib.VariantClear,
                      (void**)&lib.TessalineProcessPendingEvents};
    lib.handle = dlopen(path, OPEN_FLAGS);
    if (!lib.handle) {
        fprintf(stderr, "cannot open %s: %s\n", path, dlerror());
        return 0;
    }
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
        *slots[i] = dlsym(lib.handle, names[i]);
        if (!*slots[i]) {
            fprintf(stderr, "%s does not export %s\n", path, names[i]);
            return 0;
        }
    }
    return 1;
}

/* Strings: the control's text is 8-bit, so these tests build BSTRs from bytes. */
static BSTR Str(const char* text) {
    size_t n = strlen(text);
    /* A NULL source gives n zeroed units and a terminator, which the loop then overwrites. The
       caller owns the string and frees it with SysFreeString. A text with a zero inside needs
       StrOf, since strlen stops at the first one. */
    BSTR s = lib.SysAllocStringLen(NULL, (uint32_t)n);
    /* The cast matters where char is signed: the byte 0xC3 would otherwise be widened to the unit
       0xFFC3 instead of 0x00C3, and the control would refuse it as a unit above 255. */
    for (size_t i = 0; i < n; ++i) s[i] = (unsigned char)text[i];
    return s;
}

/* The lengths are compared first, so a string with extra units or a zero after the expected text
   does not pass. A NULL BSTR has length 0 and equals "", so a caller that needs a real empty
   string must test for NULL as well. */
static int StrIs(BSTR s, const char* text) {
    size_t n = strlen(text);
    if (lib.SysStringLen(s) != n) return 0;
    for (size_t i = 0; i < n; ++i)
        if (s[i] != (unsigned char)text[i]) return 0;
    return 1;
}

/* Gives a control with one reference, the caller's, or NULL when no class object or no control can
   be had. The factory is let go at once, since the control does not need it. The control belongs
   to the thread that calls this, and ordinary calls from another thread are refused. */
static TessalineQorvane* NewControl(void) {
    IClassFactory* factory = NULL;
    TessalineQorvane* q = NULL;
    if (lib.DllGetClassObject(TessalineClsidQorvane(), TessalineIidIClassFactory(), (void**)&factory) != S_OK) return NULL;
    factory->lpVtbl->CreateInstance(factory, NULL, TessalineIidQorvane(), (void**)&q);
    factory->lpVtbl->Release(factory);
    return q;
}

/* The cast is enough because the dual interface begins with the functions of IDispatch.
   TestQueryInterface checks that asking for IDispatch gives this same pointer. */
static IDispatch* AsDispatch(TessalineQorvane* q) { return (IDispatch*)q; }

static HRESULT InvokeGet(TessalineQorvane* q, DISPID id, VARIANT* result) {
    DISPPARAMS none = {NULL, NULL, 0, 0};
    /* VariantInit overwrites the variant without freeing what it held, so a caller that reuses one
       must clear it first when it owns a string. */
    lib.VariantInit(result);
    return q->lpVtbl->Invoke(q, id, TessalineIidNull(), 0, DISPATCH_PROPERTYGET, &none, result, NULL, NULL);
}

static HRESULT InvokePut(TessalineQorvane* q, DISPID id, VARIANT value, uint32_t* argErr) {
    /* A property put passes its new value as an argument named DISPID_PROPERTYPUT.
       TestInvokeRefusals shows that the same put without the name is refused with
       DISP_E_PARAMNOTFOUND. */
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS params = {&value, &named, 1, 1};
    /* The variant came in by value, but a string inside it is still the caller's: Invoke does not
       take it over, and the caller clears it afterwards. argErr may be NULL when the caller does
       not care which argument was refused. */
    return q->lpVtbl->Invoke(q, id, TessalineIidNull(), 0, DISPATCH_PROPERTYPUT, &params, NULL, NULL, argErr);
}

/* The variant owns the new string, so VariantClear on it, or SysFreeString on the string, has to
   follow once. */
static VARIANT Bstr(const char* text) {
    VARIANT v;
    lib.VariantInit(&v);
    v.vt = VT_BSTR;
    v.u.bstrVal = Str(text);
    return v;
}

static VARIANT Of(VARTYPE vt, int64_t n) {
    VARIANT v;
    lib.VariantInit(&v);
    v.vt = vt;
    /* The type picks the union member. Other types go through the 64-bit member, so VT_R8 with 0
       gives 0.0, but another number would be stored as integer bits. TestCoercion therefore sets
       its double by hand. */
    if (vt == VT_I2 || vt == VT_BOOL) v.u.iVal = (int16_t)n;
    else if (vt == VT_I4) v.u.lVal = (int32_t)n;
    else v.u.llVal = n;
    return v;
}

/* ---- the exported helpers ---- */

static void TestStringsAndVariants(void) {
    current = "strings and variants";
    const OLECHAR text[] = {'a', 0, 0x20AC};
    BSTR s = lib.SysAllocStringLen(text, 3);
    /* A BSTR carries its length in bytes in the four bytes before the first unit: three units of
       two bytes give 6. The zero at index 1 counts as text, while the one at index 3 is the
       terminator and lies outside the length. */
    CHECK(s && lib.SysStringLen(s) == 3 && ((const uint32_t*)s)[-1] == 6 && s[1] == 0 && s[2] == 0x20AC && s[3] == 0);
    lib.SysFreeString(s);
    BSTR zeros = lib.SysAllocStringLen(NULL, 2);
    CHECK(zeros && zeros[0] == 0 && zeros[1] == 0 && zeros[2] == 0 && lib.SysStringLen(zeros) == 2);
    lib.SysFreeString(zeros);
    CHECK(lib.SysStringLen(NULL) == 0);
    /* Freeing NULL must do nothing. Other tests depend on it, such as TestGetIDsOfNames, which
       frees its second name even in the rows that have none. */
    lib.SysFreeString(NULL);

    VARIANT v = Bstr("owned");
    CHECK_HR(lib.VariantClear(&v), S_OK); /* frees the string: a leak would show under LSan */
    CHECK(v.vt == VT_EMPTY);
    CHECK_HR(lib.VariantClear(NULL), E_POINTER);

    TessalineQorvane* q = NewControl();
    /* The control starts with one reference and this makes two. The second is handed to the
       variant, and VariantClear must give it back. */
    q->lpVtbl->AddRef(q);
    v.vt = VT_DISPATCH;
    v.u.pdispVal = AsDispatch(q);
    CHECK_HR(lib.VariantClear(&v), S_OK); /* releases the reference it held */
    /* AddRef returns 2 only if the count was 1 before, which shows that the variant let go of
       exactly one reference. The && fixes the order, so Release then brings the count back to 1. */
    CHECK(q->lpVtbl->AddRef(q) == 2 && q->lpVtbl->Release(q) == 1);
    q->lpVtbl->Release(q);
}

/* ---- creation, identity and counts ---- */

static void TestFactory(void) {
    current = "class factory";
    /* The pointer starts out as its own address, which is not NULL. Finding NULL after a refused
       call therefore proves that the callee cleared it. */
    void* p = (void*)&p;
    CHECK_HR(lib.DllGetClassObject(TessalineIidQorvane(), TessalineIidIClassFactory(), &p), CLASS_E_CLASSNOTAVAILABLE);
    CHECK(p == NULL);
    CHECK_HR(lib.DllGetClassObject(TessalineClsidQorvane(), TessalineIidIClassFactory(), NULL), E_POINTER);
    p = (void*)&p;
    CHECK_HR(lib.DllGetClassObject(TessalineClsidQorvane(), TessalineIidIDispatch(), &p), E_NOINTERFACE);
    CHECK(p == NULL);

    IClassFactory* factory = NULL;
    /* The factory is asked for as IUnknown and then used as an IClassFactory, which works only
       while both interfaces are one pointer. */
    CHECK_HR(lib.DllGetClassObject(TessalineClsidQorvane(), TessalineIidIUnknown(), (void**)&factory), S_OK);
    CHECK_HR(lib.DllCanUnloadNow(), S_FALSE); /* a factory reference keeps the module */

    /* The outer object has no function table, so the factory has to refuse aggregation from the
       pointer alone. A call through it would crash the test. */
    IUnknown outer = {NULL};
    p = (void*)&p;
    CHECK_HR(factory->lpVtbl->CreateInstance(factory, &outer, TessalineIidIUnknown(), &p), CLASS_E_NOAGGREGATION);
    CHECK(p == NULL);
    p = (void*)&p;
    CHECK_HR(factory->lpVtbl->CreateInstance(factory, NULL, TessalineIidIClassFactory(), &p), E_NOINTERFACE);
    CHECK(p == NULL); /* and the new object was freed: see the counts below */

    CHECK_HR(factory->lpVtbl->LockServer(factory, 1), S_OK);
    CHECK(factory->lpVtbl->Release(factory) == 0);
    CHECK_HR(lib.DllCanUnloadNow(), S_FALSE); /* the lock keeps it */
    CHECK_HR(factory->lpVtbl->LockServer(factory, 0), S_OK);
    /* S_OK needs every count back at zero: the factory reference, the lock, and the object that
       CreateInstance made for the interface it could not give. */
    CHECK_HR(lib.DllCanUnloadNow(), S_OK);

    TessalineQorvane* q = NewControl();
    CHECK(q != NULL);
    CHECK_HR(lib.DllCanUnloadNow(), S_FALSE); /* a live object keeps it */
    CHECK(q->lpVtbl->Release(q) == 0);
    CHECK_HR(lib.DllCanUnloadNow(), S_OK);
}

static void TestQueryInterface(void) {
    current = "QueryInterface and reference counts";
    TessalineQorvane* q = NewControl();
    void *unknown1 = NULL, *unknown2 = NULL, *dispatch = NULL, *container = NULL, *options = NULL, *back = NULL;
    CHECK_HR(q->lpVtbl->QueryInterface(q, TessalineIidIUnknown(), &unknown1), S_OK);
    CHECK_HR(q->lpVtbl->QueryInterface(q, TessalineIidIDispatch(), &dispatch), S_OK);
    CHECK(dispatch == (void*)q); /* IDispatch is the dual interface itself */
    CHECK_HR(q->lpVtbl->QueryInterface(q, TessalineIidIConnectionPointContainer(), &container), S_OK);
    CHECK_HR(q->lpVtbl->QueryInterface(q, TessalineIidOptions(), &options), S_OK);
    /* The later questions are asked through this second interface, so they show that the container
       leads back to the same IUnknown and the same dual interface as the control's own pointer. */
    IConnectionPointContainer* cpc = container;
    CHECK_HR(cpc->lpVtbl->QueryInterface(cpc, TessalineIidIUnknown(), &unknown2), S_OK);
    CHECK(unknown1 == unknown2); /* one identity, from whichever interface */
    CHECK_HR(cpc->lpVtbl->QueryInterface(cpc, TessalineIidQorvane(), &back), S_OK);
    CHECK(back == (void*)q);

    void* none = (void*)&none;
    CHECK_HR(q->lpVtbl->QueryInterface(q, TessalineDiidQorvaneEvents(), &none), E_NOINTERFACE);
    CHECK(none == NULL);
    CHECK_HR(q->lpVtbl->QueryInterface(q, TessalineIidIUnknown(), NULL), E_POINTER);

    /* One reference from creation and one from each successful query. */
    CHECK(q->lpVtbl->AddRef(q) == 8);
    /* One reference from creation and six from the queries make 7; the AddRef just above gave 8,
       and this takes it back. The refused query for the events interface and the one with a NULL
       result must not have added any. */
    CHECK(q->lpVtbl->Release(q) == 7);
    IUnknown* u[] = {unknown1, unknown2, dispatch, container, options, back};
    /* Each pointer is released through its own interface, which works on untyped pointers because
       a COM table begins with the three IUnknown functions. Six releases take the count from 7 to
       1, and the last one below ends the control. */
    for (int i = 0; i < 6; ++i) u[i]->lpVtbl->Release(u[i]);
    CHECK(q->lpVtbl->Release(q) == 0);
}

/* ---- the dual interface ---- */

static void TestDefaults(void) {
    current = "a new control";
    TessalineQorvane* q = NewControl();
    BSTR s = NULL;
    /* The start values -1 and 7, and the integer variant, differ from what a new control should
       give. A getter that returned S_OK without writing its result would be caught. */
    int16_t n = -1;
    VARIANT_BOOL b = 7;
    VARIANT v = Of(VT_I4, 5);
    CHECK_HR(q->lpVtbl->get_LocalEmailAddress(q, &s), S_OK);
    CHECK(s != NULL && StrIs(s, ""));
    lib.SysFreeString(s);
    CHECK_HR(q->lpVtbl->get_RemoteEmailAddress(q, &s), S_OK);
    CHECK(s != NULL && StrIs(s, ""));
    lib.SysFreeString(s);
    CHECK_HR(q->lpVtbl->get_recNumMess(q, &n), S_OK);
    CHECK(n == 0);
    CHECK_HR(q->lpVtbl->get_FlgBusy(q, &b), S_OK);
    CHECK(b == VARIANT_FALSE);
    b = 7;
    CHECK_HR(q->lpVtbl->get_FlgDelete(q, &b), S_OK);
    CHECK(b == VARIANT_FALSE);
    /* This property is a variant, so before any message it is VT_EMPTY and not an empty string,
       unlike the string properties above. */
    CHECK_HR(q->lpVtbl->get_recCompleteMessage(q, &v), S_OK);
    CHECK(v.vt == VT_EMPTY);
    CHECK_HR(q->lpVtbl->get_recSubject(q, NULL), E_POINTER);
    unsigned count = 9;
    void* info = (void*)&info;
    /* The two answers belong together: a count of 0 tells a host that there is no type information
       to ask for, and GetTypeInfo refuses with E_NOTIMPL. A host finds ids through GetIDsOfNames
       instead. */
    CHECK_HR(q->lpVtbl->GetTypeInfoCount(q, &count), S_OK);
    CHECK(count == 0);
    CHECK_HR(q->lpVtbl->GetTypeInfo(q, 0, 0, &info), E_NOTIMPL);
    CHECK(info == NULL);
    q->lpVtbl->Release(q);
}

/* The shared shape of the string getters, so that nine properties can be checked by one loop over
   a table. PutTextFn is the same for the setters. */
typedef HRESULT (*GetText)(TessalineQorvane*, BSTR*);
typedef HRESULT (*PutTextFn)(TessalineQorvane*, BSTR);

/* Each slot of the table does what its name says: a value written through the slot is read by
 * the member's dispatch id, and one written by dispatch id is read through the slot. */
static void TestSlotsMatchDispatchIds(void) {
    current = "vtable slots against dispatch ids";
    TessalineQorvane* q = NewControl();
    const TessalineQorvaneVtbl* t = q->lpVtbl;
    struct {
        DISPID id;
        GetText get;
        PutTextFn put;
    } strings[] = {
        {TESSALINE_DISPID_LocalEmailAddress, t->get_LocalEmailAddress, t->put_LocalEmailAddress},
        {TESSALINE_DISPID_RemoteEmailAddress, t->get_RemoteEmailAddress, t->put_RemoteEmailAddress},
        {TESSALINE_DISPID_LocalPassword, t->get_LocalPassword, t->put_LocalPassword},
        {TESSALINE_DISPID_recDate, t->get_recDate, t->put_recDate},
        {TESSALINE_DISPID_recFrom, t->get_recFrom, t->put_recFrom},
        {TESSALINE_DISPID_recSubject, t->get_recSubject, t->put_recSubject},
        {TESSALINE_DISPID_recMessage, t->get_recMessage, t->put_recMessage},
        {TESSALINE_DISPID_sendSubject, t->get_sendSubject, t->put_sendSubject},
        {TESSALINE_DISPID_sendMessage, t->get_sendMessage, t->put_sendMessage},
    };
    char text[32];
    for (size_t i = 0; i < sizeof strings / sizeof strings[0]; ++i) {
        /* The text differs by row and by direction, "slot 3" against "by id 3". A slot swapped
           with its neighbour, or a value left from the step before, cannot pass as the right one. */
        snprintf(text, sizeof text, "slot %zu", i);
        BSTR in = Str(text), out = NULL;
        CHECK_HR(strings[i].put(q, in), S_OK);
        lib.SysFreeString(in); /* the caller's string: the control kept a copy */
        VARIANT v;
        CHECK_HR(InvokeGet(q, strings[i].id, &v), S_OK);
        CHECK(v.vt == VT_BSTR && StrIs(v.u.bstrVal, text));
        lib.VariantClear(&v);

        snprintf(text, sizeof text, "by id %zu", i);
        VARIANT put = Bstr(text);
        CHECK_HR(InvokePut(q, strings[i].id, put, NULL), S_OK);
        lib.VariantClear(&put);
        CHECK_HR(strings[i].get(q, &out), S_OK);
        CHECK(StrIs(out, text));
        lib.SysFreeString(out);
    }

    VARIANT v;
    int16_t n = 0;
    /* The lowest 16-bit number, so a value that passed through an unsigned or narrower type on its
       way would come back changed. */
    CHECK_HR(t->put_recNumMess(q, -32768), S_OK);
    CHECK_HR(InvokeGet(q, TESSALINE_DISPID_recNumMess, &v), S_OK);
    CHECK(v.vt == VT_I2 && v.u.iVal == -32768);
    CHECK_HR(InvokePut(q, TESSALINE_DISPID_recNumMess, Of(VT_I2, 321), NULL), S_OK);
    CHECK_HR(t->get_recNumMess(q, &n), S_OK);
    CHECK(n == 321);

    /* The host may write FlgBusy like any other property; a Boolean keeps the value given. */
    VARIANT_BOOL b = 0;
    CHECK_HR(t->put_FlgBusy(q, VARIANT_TRUE), S_OK);
    /* 1 is neither VARIANT_TRUE, which is -1, nor VARIANT_FALSE. Reading 1 back shows that the
       property stores what it was given without normalising it. */
    CHECK_HR(t->put_FlgDelete(q, 1), S_OK);
    CHECK_HR(InvokeGet(q, TESSALINE_DISPID_FlgBusy, &v), S_OK);
    CHECK(v.vt == VT_BOOL && v.u.boolVal == VARIANT_TRUE);
    CHECK_HR(InvokeGet(q, TESSALINE_DISPID_FlgDelete, &v), S_OK);
    CHECK(v.vt == VT_BOOL && v.u.boolVal == 1);
    CHECK_HR(InvokePut(q, TESSALINE_DISPID_FlgBusy, Of(VT_BOOL, 0), NULL), S_OK);
    CHECK_HR(t->get_FlgBusy(q, &b), S_OK);
    CHECK(b == VARIANT_FALSE);

    VARIANT text1 = Bstr("complete"), text2 = Bstr("set"), out;
    CHECK_HR(t->put_recCompleteMessage(q, text1), S_OK);
    CHECK_HR(InvokeGet(q, TESSALINE_DISPID_recCompleteMessage, &out), S_OK);
    CHECK(out.vt == VT_BSTR && StrIs(out.u.bstrVal, "complete"));
    lib.VariantClear(&out);
    /* The variant property takes a set by reference as well as a put, with the same effect for a
       string. TestInvokeRefusals shows that a plain string property refuses the by-reference form. */
    CHECK_HR(t->putref_recCompleteMessage(q, text2), S_OK);
    CHECK_HR(t->get_recCompleteMessage(q, &out), S_OK);
    CHECK(out.vt == VT_BSTR && StrIs(out.u.bstrVal, "set"));
    lib.VariantClear(&out);
    CHECK_HR(t->put_recCompleteMessage(q, Of(VT_I4, 3)), E_INVALIDARG); /* holds a string or nothing */
    lib.VariantInit(&out);
    /* An empty variant is the other value allowed here. It removes "set" and brings the property
       back to the state TestDefaults finds in a new control. */
    CHECK_HR(t->put_recCompleteMessage(q, out), S_OK);
    CHECK_HR(t->get_recCompleteMessage(q, &out), S_OK);
    CHECK(out.vt == VT_EMPTY);
    lib.VariantClear(&text1);
    lib.VariantClear(&text2);
    q->lpVtbl->Release(q);
}

/* ---- IDispatch ---- */

static void TestGetIDsOfNames(void) {
    current = "GetIDsOfNames";
    TessalineQorvane* q = NewControl();
    /* In a row the first name is the member and the second one of its parameters, and upper and
       lower case do not matter. An unknown parameter leaves the member's id resolved and marks
       only itself unknown. An unknown member makes its parameter unknown too, even if another
       member has a parameter of that name. */
    struct {
        const char* names[2];
        uint32_t count;
        HRESULT hr;
        DISPID ids[2];
    } cases[] = {
        {{"LocalEmailAddress", NULL}, 1, S_OK, {TESSALINE_DISPID_LocalEmailAddress, 0}},
        {{"localemailADDRESS", NULL}, 1, S_OK, {TESSALINE_DISPID_LocalEmailAddress, 0}},
        {{"FLGDELETE", NULL}, 1, S_OK, {TESSALINE_DISPID_FlgDelete, 0}},
        {{"setmessnum", "messagenum"}, 2, S_OK, {TESSALINE_DISPID_SetMessNum, 0}},
        {{"SetMessNum", "Count"}, 2, DISP_E_UNKNOWNNAME, {TESSALINE_DISPID_SetMessNum, DISPID_UNKNOWN}},
        {{"SendMail", "MessageNum"}, 2, DISP_E_UNKNOWNNAME, {TESSALINE_DISPID_SendMail, DISPID_UNKNOWN}},
        {{"Nothing", "MessageNum"}, 2, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN, DISPID_UNKNOWN}},
        {{"LocalEmailAddres", NULL}, 1, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN, 0}},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        BSTR names[2] = {Str(cases[i].names[0]), cases[i].names[1] ? Str(cases[i].names[1]) : NULL};
        /* 12345 is no expected id, so an entry the call failed to write is noticed. */
        DISPID ids[2] = {12345, 0};
        CHECK_HR(q->lpVtbl->GetIDsOfNames(q, TessalineIidNull(), names, cases[i].count, 0, ids), cases[i].hr);
        for (uint32_t k = 0; k < cases[i].count; ++k) {
            /* CHECK prints only the text of its condition. This adds the row and both ids, which
               are needed to tell the rows apart. */
            if (ids[k] != cases[i].ids[k])
                fprintf(stderr, "  case %zu (%s): id %u is 0x%08X, expected 0x%08X\n", i, cases[i].names[0], k,
                        (unsigned)ids[k], (unsigned)cases[i].ids[k]);
            CHECK(ids[k] == cases[i].ids[k]);
        }
        lib.SysFreeString(names[0]);
        lib.SysFreeString(names[1]);
    }
    /* A plain zero-terminated array, not a BSTR, so the lookup has to find the end of the name by
       its terminator. One unit lies above 255, and since the control's names are 8-bit, nothing
       can match. The name must be reported as unknown and not shortened to something that might
       fit. */
    OLECHAR wide[] = {'F', 'l', 'g', 0x0130, 0}; /* no 8-bit name */
    OLECHAR* names[] = {wide};
    DISPID id = 0;
    CHECK_HR(q->lpVtbl->GetIDsOfNames(q, TessalineIidNull(), names, 1, 0, &id), DISP_E_UNKNOWNNAME);
    CHECK(id == DISPID_UNKNOWN);
    /* The interface id argument is reserved and must be the null id. With another one the call is
       refused before the names matter; TestInvokeRefusals checks the same rule for Invoke. */
    CHECK_HR(q->lpVtbl->GetIDsOfNames(q, TessalineIidIDispatch(), names, 1, 0, &id), DISP_E_UNKNOWNINTERFACE);
    q->lpVtbl->Release(q);
}

/* Invoke's refusals, each with what it leaves in puArgErr. */
static void TestInvokeRefusals(void) {
    current = "Invoke refusals";
    TessalineQorvane* q = NewControl();
    /* Ids for named arguments. 0 is the id GetIDsOfNames gives for the parameter of SetMessNum,
       and 5 is the id of no parameter. */
    DISPID put = DISPID_PROPERTYPUT, param = 0, wrongName = 5;
    VARIANT text = Bstr("abc"), two[2];
    two[0] = Of(VT_I2, 1);
    two[1] = Of(VT_I2, 2);
    /* Some rows break more than one rule, so they also fix which refusal comes first. SendMail
       takes no arguments, yet a named one gives DISP_E_NONAMEDARGS and not DISP_E_BADPARAMCOUNT.
       Reordering the checks in Invoke can change a code here without any call becoming valid. */
    struct {
        const char* what;
        DISPID id;
        uint16_t flags;
        VARIANT* args;
        uint32_t cArgs;
        DISPID* named;
        uint32_t cNamed;
        HRESULT hr;
        uint32_t argErr; /* 99: left alone */
    } cases[] = {
        {"the unassigned id", 0x4003000C, DISPATCH_PROPERTYGET, NULL, 0, NULL, 0, DISP_E_MEMBERNOTFOUND, 99},
        {"an unknown id", 0x12345, DISPATCH_METHOD, NULL, 0, NULL, 0, DISP_E_MEMBERNOTFOUND, 99},
        {"a method read as a property", TESSALINE_DISPID_SendMail, DISPATCH_PROPERTYGET, NULL, 0, NULL, 0,
         DISP_E_MEMBERNOTFOUND, 99},
        {"set on a string", TESSALINE_DISPID_recSubject, DISPATCH_PROPERTYPUTREF, &text, 1, &put, 1,
         DISP_E_MEMBERNOTFOUND, 99},
        {"a get with an argument", TESSALINE_DISPID_recDate, DISPATCH_PROPERTYGET, &text, 1, NULL, 0,
         DISP_E_BADPARAMCOUNT, 99},
        {"a put of two values", TESSALINE_DISPID_recDate, DISPATCH_PROPERTYPUT, two, 2, &put, 1, DISP_E_BADPARAMCOUNT, 99},
        {"a put without DISPID_PROPERTYPUT", TESSALINE_DISPID_recDate, DISPATCH_PROPERTYPUT, &text, 1, NULL, 0,
         DISP_E_PARAMNOTFOUND, 99},
        {"SetMessNum without its argument", TESSALINE_DISPID_SetMessNum, DISPATCH_METHOD, NULL, 0, NULL, 0,
         DISP_E_BADPARAMCOUNT, 99},
        {"SetMessNum with two", TESSALINE_DISPID_SetMessNum, DISPATCH_METHOD, two, 2, NULL, 0, DISP_E_BADPARAMCOUNT, 99},
        {"SetMessNum with a word", TESSALINE_DISPID_SetMessNum, DISPATCH_METHOD, &text, 1, NULL, 0,
         DISP_E_TYPEMISMATCH, 0},
        {"SetMessNum with an unknown named argument", TESSALINE_DISPID_SetMessNum, DISPATCH_METHOD, two, 1,
         &wrongName, 1, DISP_E_PARAMNOTFOUND, 99},
        {"SendMail with a named argument", TESSALINE_DISPID_SendMail, DISPATCH_METHOD, two, 1, &param, 1,
         DISP_E_NONAMEDARGS, 99},
        {"a word into the 16-bit count", TESSALINE_DISPID_recNumMess, DISPATCH_PROPERTYPUT, &text, 1, &put, 1,
         DISP_E_TYPEMISMATCH, 0},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        current = cases[i].what;
        DISPPARAMS params = {cases[i].args, cases[i].named, cases[i].cArgs, cases[i].cNamed};
        /* Only the two type mismatches set this, to 0, the index of their single argument. The
           other refusals concern the call as a whole and must leave the 99 in place. */
        uint32_t argErr = 99;
        CHECK_HR(q->lpVtbl->Invoke(q, cases[i].id, TessalineIidNull(), 0, cases[i].flags, &params, NULL, NULL, &argErr),
                 cases[i].hr);
        CHECK(argErr == cases[i].argErr);
    }
    current = "Invoke with an interface id";
    DISPPARAMS none = {NULL, NULL, 0, 0};
    CHECK_HR(q->lpVtbl->Invoke(q, TESSALINE_DISPID_recDate, TessalineIidIDispatch(), 0, DISPATCH_PROPERTYGET, &none,
                               NULL, NULL, NULL),
             DISP_E_UNKNOWNINTERFACE);
    lib.VariantClear(&text);
    q->lpVtbl->Release(q);
}

/* The automation coercions of a put by dispatch id; a refused value changes nothing. */
static void TestCoercion(void) {
    current = "coercion";
    TessalineQorvane* q = NewControl();
    /* The target of the by-reference rows. It lives on this stack frame, so the variants that
       point at it own nothing. */
    int16_t byRef = 77;
    VARIANT ref = Of(VT_I2, 0);
    ref.vt = VT_I2 | VT_BYREF;
    ref.u.piVal = &byRef;
    /* The rows run in order on one control, and a refused row expects the value left by the last
       accepted one. The count is set to 2 by the fourth row, and the three refusals after it must
       still read 2. Moving or removing a row changes what its followers expect. */
    struct {
        const char* what;
        DISPID id;
        VARIANT value;
        HRESULT hr;
        VARTYPE vt;     /* of the value read back */
        int64_t number; /* an integer or Boolean read back */
        const char* text;
    } cases[] = {
        {"an I4 into the count", TESSALINE_DISPID_recNumMess, Of(VT_I4, 7), S_OK, VT_I2, 7, NULL},
        {"digits into the count", TESSALINE_DISPID_recNumMess, Bstr(" -123 "), S_OK, VT_I2, -123, NULL},
        {"a reference into the count", TESSALINE_DISPID_recNumMess, ref, S_OK, VT_I2, 77, NULL},
        {"a half rounds to even", TESSALINE_DISPID_recNumMess, Of(VT_R8, 0), S_OK, VT_I2, 2, NULL},
        {"too large an I4", TESSALINE_DISPID_recNumMess, Of(VT_I4, 32768), DISP_E_OVERFLOW, VT_I2, 2, NULL},
        {"too many digits", TESSALINE_DISPID_recNumMess, Bstr("99999999999999999999"), DISP_E_OVERFLOW, VT_I2, 2, NULL},
        {"digits and a letter", TESSALINE_DISPID_recNumMess, Bstr("12a"), DISP_E_TYPEMISMATCH, VT_I2, 2, NULL},
        {"C's true is kept as 1", TESSALINE_DISPID_FlgDelete, Of(VT_BOOL, 1), S_OK, VT_BOOL, 1, NULL},
        {"true", TESSALINE_DISPID_FlgDelete, Of(VT_BOOL, -1), S_OK, VT_BOOL, -1, NULL},
        {"a number into a Boolean", TESSALINE_DISPID_FlgDelete, Of(VT_I4, 5), S_OK, VT_BOOL, -1, NULL},
        {"the word False", TESSALINE_DISPID_FlgDelete, Bstr("false"), S_OK, VT_BOOL, 0, NULL},
        {"another word", TESSALINE_DISPID_FlgDelete, Bstr("maybe"), DISP_E_TYPEMISMATCH, VT_BOOL, 0, NULL},
        {"a number into a string", TESSALINE_DISPID_recFrom, Of(VT_I4, 42), S_OK, VT_BSTR, 0, "42"},
        {"a unit above 255", TESSALINE_DISPID_recFrom, Bstr("x"), DISP_E_TYPEMISMATCH, VT_BSTR, 0, "42"},
        {"a number into the variant", TESSALINE_DISPID_recCompleteMessage, Of(VT_I4, 1), DISP_E_TYPEMISMATCH,
         VT_EMPTY, 0, NULL},
    };
    /* Patched in by index, because Of stores only integers. 2.5 lies halfway and goes to the even
       neighbour 2; rounding halves up would give 3. The index must follow the row when the table
       changes. */
    cases[3].value.u.dblVal = 2.5;
    /* Str cannot produce a unit above 255 from bytes, so the single unit of this row's string is
       replaced here. The row expects "42" from the row before it to survive. */
    cases[13].value.u.bstrVal[0] = 0x20AC;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        current = cases[i].what;
        uint32_t argErr = 99;
        VARIANT out;
        CHECK_HR(InvokePut(q, cases[i].id, cases[i].value, &argErr), cases[i].hr);
        /* An accepted put leaves the 99 alone, and a refused one names argument 0, the only one
           there is. */
        CHECK(argErr == (cases[i].hr == S_OK ? 99u : 0u));
        CHECK_HR(InvokeGet(q, cases[i].id, &out), S_OK);
        CHECK(out.vt == cases[i].vt);
        /* The type read back picks the comparison. An empty variant has no value to compare, so
           for it the type check above is the whole test. */
        if (out.vt == VT_I2) CHECK(out.u.iVal == cases[i].number);
        if (out.vt == VT_BOOL) CHECK(out.u.boolVal == cases[i].number);
        if (out.vt == VT_BSTR) CHECK(StrIs(out.u.bstrVal, cases[i].text));
        lib.VariantClear(&out);
        /* The by-reference row only points at byRef and owns no string, so it is left alone. The
           others are cleared, which frees the strings made by Bstr. */
        if (!(cases[i].value.vt & VT_BYREF)) lib.VariantClear(&cases[i].value);
    }
    /* The put reads through the pointer and must not write its converted value back. */
    CHECK(byRef == 77);

    /* A reference to a variant may hold a reference, but not another reference to a variant: a
     * variant that points at itself, or two that point at each other, is refused at once. */
    current = "a variant reference one level deep";
    /* These copies of ref still point at byRef. The accepted case has two steps, from outer to
       inner and from inner to byRef. */
    VARIANT inner = ref, outer = Of(VT_I2, 0), self = Of(VT_I2, 0), a = Of(VT_I2, 0), b = Of(VT_I2, 0);
    outer.vt = VT_VARIANT | VT_BYREF;
    outer.u.pvarVal = &inner;
    CHECK_HR(InvokePut(q, TESSALINE_DISPID_recNumMess, outer, NULL), S_OK);
    VARIANT count;
    CHECK_HR(InvokeGet(q, TESSALINE_DISPID_recNumMess, &count), S_OK);
    /* The count was 2 after the table above, so 77 can only have come through both references. */
    CHECK(count.vt == VT_I2 && count.u.iVal == 77);
    current = "a variant reference to itself";
    self.vt = VT_VARIANT | VT_BYREF;
    self.u.pvarVal = &self;
    CHECK_HR(InvokePut(q, TESSALINE_DISPID_recFrom, self, NULL), DISP_E_BADVARTYPE);
    current = "two variant references to each other";
    a.vt = b.vt = VT_VARIANT | VT_BYREF;
    a.u.pvarVal = &b;
    b.u.pvarVal = &a;
    /* With recFrom above, the two puts here cover a string, a Boolean and a variant property.
       These have different coercions, and each has to notice the loop. */
    CHECK_HR(InvokePut(q, TESSALINE_DISPID_FlgDelete, a, NULL), DISP_E_BADVARTYPE);
    CHECK_HR(InvokePut(q, TESSALINE_DISPID_recCompleteMessage, b, NULL), DISP_E_BADVARTYPE);
    q->lpVtbl->Release(q);
}

/* Each unit 0 to 255 is one character of the control's text, 0 included; a unit above refuses
 * the whole string through either road and leaves the property as it was. */
static void TestEightBitText(void) {
    current = "8-bit text";
    TessalineQorvane* q = NewControl();
    /* The array holds a zero in the middle and 0xFF, the highest unit allowed, and has no
       terminator. That is why the length 6 is passed explicitly. */
    const OLECHAR latin[] = {'c', 'a', 'f', 0xE9, 0, 0xFF};
    BSTR in = lib.SysAllocStringLen(latin, 6), out = NULL;
    CHECK_HR(q->lpVtbl->put_sendMessage(q, in), S_OK);
    CHECK_HR(q->lpVtbl->get_sendMessage(q, &out), S_OK);
    /* memcmp covers the full 12 bytes. A comparison that stopped at the zero would miss the 0xFF
       behind it. */
    CHECK(lib.SysStringLen(out) == 6 && memcmp(out, latin, sizeof latin) == 0);
    lib.SysFreeString(out);
    /* 0x100 is the first unit out of range. Cut to eight bits it would be 0, the very value
       already stored at that place, so the E_INVALIDARG is what shows that the string was refused
       and not shortened. */
    in[4] = 0x100;
    CHECK_HR(q->lpVtbl->put_sendMessage(q, in), E_INVALIDARG);
    CHECK_HR(q->lpVtbl->get_sendMessage(q, &out), S_OK);
    CHECK(lib.SysStringLen(out) == 6 && out[4] == 0);
    lib.SysFreeString(out);
    lib.SysFreeString(in);
    CHECK_HR(q->lpVtbl->put_recSubject(q, NULL), S_OK); /* a null BSTR is the empty string */
    CHECK_HR(q->lpVtbl->get_recSubject(q, &out), S_OK);
    CHECK(out != NULL && lib.SysStringLen(out) == 0);
    lib.SysFreeString(out);
    q->lpVtbl->Release(q);
}

/* The control's errors: a scode of the automation facility through the dual interface, an
 * EXCEPINFO through Invoke when the caller gives one, the scode itself when not. */
static void TestErrors(void) {
    current = "errors";
    TessalineQorvane* q = NewControl();
    int16_t number = 0;
    CHECK_HR(q->lpVtbl->SetMessNum(q, &number), TESSALINE_E_OUTOFRANGE);
    CHECK(number == 0);
    CHECK_HR(q->lpVtbl->SetMessNum(q, NULL), E_POINTER);
    BSTR address = Str("no-at-sign");
    CHECK_HR(q->lpVtbl->put_LocalEmailAddress(q, address), S_OK);
    lib.SysFreeString(address);
    CHECK_HR(q->lpVtbl->GetMail(q), TESSALINE_E_INVALIDARGUMENT);
    VARIANT_BOOL busy = 0;
    CHECK_HR(q->lpVtbl->get_FlgBusy(q, &busy), S_OK);
    CHECK(busy == VARIANT_FALSE); /* nothing started: the flag is false again */

    int16_t minusOne = -1;
    VARIANT arg = Of(VT_I2, 0);
    arg.vt = VT_I2 | VT_BYREF;
    arg.u.piVal = &minusOne;
    DISPPARAMS params = {&arg, NULL, 1, 0};
    EXCEPINFO info;
    memset(&info, 0, sizeof info);
    CHECK_HR(q->lpVtbl->Invoke(q, TESSALINE_DISPID_SetMessNum, TessalineIidNull(), 0, DISPATCH_METHOD, &params, NULL,
                               &info, NULL),
             DISP_E_EXCEPTION);
    CHECK(info.scode == TESSALINE_E_OUTOFRANGE && StrIs(info.bstrSource, "Tessaline.Qorvane"));
    CHECK(lib.SysStringLen(info.bstrDescription) > 0 && info.bstrHelpFile == NULL && minusOne == -1);
    lib.SysFreeString(info.bstrSource);
    lib.SysFreeString(info.bstrDescription);
    CHECK_HR(q->lpVtbl->Invoke(q, TESSALINE_DISPID_GetMail, TessalineIidNull(), 0, DISPATCH_METHOD, NULL, NULL, NULL,
                               NULL),
             TESSALINE_E_INVALIDARGUMENT);
    q->lpVtbl->Release(q);
}

/* ---- threads, events, options, independence ---- */

static void* CallFromOtherThread(void* arg) {
    TessalineQorvane* q = arg;
    /* Static, because the thread's stack is gone by the time pthread_join hands the pointer over.
       There is one array for all calls, so a caller that needs the results later has to copy them. */
    static HRESULT results[4];
    BSTR s = NULL;
    VARIANT v;
    int16_t n = 1;
    /* The four calls cover the ways in: a property through its slot, one through Invoke, and two
       methods, one with an argument and one that would start a conversation. */
    results[0] = q->lpVtbl->get_LocalEmailAddress(q, &s);
    results[1] = InvokeGet(q, TESSALINE_DISPID_recNumMess, &v);
    results[2] = q->lpVtbl->SetMessNum(q, &n);
    results[3] = q->lpVtbl->SendMail(q);
    return results;
}

static void TestWrongThread(void) {
    current = "a call from another thread";
    TessalineQorvane* q = NewControl();
    pthread_t thread;
    void* results = NULL;
    CHECK(pthread_create(&thread, NULL, CallFromOtherThread, q) == 0);
    CHECK(pthread_join(thread, &results) == 0);
    /* The control is bound to the thread that created it. Every one of the four calls must be
       refused with this code, whatever it would have returned on the right thread. */
    for (int i = 0; i < 4; ++i) CHECK_HR(((HRESULT*)results)[i], RPC_E_WRONG_THREAD);
    VARIANT_BOOL busy = 0;
    CHECK_HR(q->lpVtbl->get_FlgBusy(q, &busy), S_OK);
    CHECK(busy == VARIANT_FALSE); /* the refused SendMail started nothing */
    q->lpVtbl->Release(q);
}

/* glibc gives a thread that begins after another was joined the same pthread_t at once: the
 * heir of the creator's id is another thread all the same. */
typedef struct Heir {
    TessalineQorvane* q;
    /* The id of the thread that made the control, noted while that thread runs. CallIfHeir
       compares its own id with it. */
    pthread_t creator;
    int sameId;
    HRESULT results[4];
} Heir;

static void* CreateControlHere(void* arg) {
    Heir* heir = arg;
    /* The thread ends right after this, so the control outlives its creator. */
    heir->q = NewControl();
    heir->creator = pthread_self();
    return NULL;
}

static void* CallIfHeir(void* arg) {
    Heir* heir = arg;
    /* Only a thread that was given the same id is of interest. One with a different id leaves
       sameId at 0, and the loop in the test tries again. */
    if (!pthread_equal(pthread_self(), heir->creator)) return NULL;
    heir->sameId = 1;
    /* Copied out of the static array, so the results stay with this Heir. */
    memcpy(heir->results, CallFromOtherThread(heir->q), sizeof heir->results);
    return NULL;
}

static void TestWrongThreadWithTheCreatorsId(void) {
    current = "a call from a thread with the ended creator's id";
    Heir heir;
    memset(&heir, 0, sizeof heir);
    pthread_t thread;
    CHECK(pthread_create(&thread, NULL, CreateControlHere, &heir) == 0);
    CHECK(pthread_join(thread, NULL) == 0);
    /* Without a control the rest has nothing to work on. The check inside this branch is certain
       to fail; it records the failure before the test leaves. */
    if (!heir.q) {
        CHECK(heir.q != NULL);
        return;
    }
    /* Whether an id is used again is up to the thread library, so up to 200 threads are tried one
       after another. Each is joined before the next starts, which frees its id for reuse. */
    for (int tries = 0; tries < 200 && !heir.sameId; ++tries) {
        CHECK(pthread_create(&thread, NULL, CallIfHeir, &heir) == 0);
        CHECK(pthread_join(thread, NULL) == 0);
    }
    /* If no thread got the id, the case could not be produced here, and that is reported as
       skipped without counting as a failure. */
    if (heir.sameId) {
        for (int i = 0; i < 4; ++i) CHECK_HR(heir.results[i], RPC_E_WRONG_THREAD);
    } else {
        printf("skipped: %s (no new thread got the ended one's id)\n", current);
    }
    heir.q->lpVtbl->Release(heir.q); /* allowed once its thread has ended */
}

/* The last Release on another thread while the control's own thread runs: the control is handed
 * to its own thread rather than destroyed there, and that thread destroys it in its loop, when it
 * next creates a control, or as it ends. */
static void* ReleaseHere(void* arg) {
    /* Static for the same reason as the results of CallFromOtherThread: the value is read after
       the thread has ended. */
    static uint32_t left;
    TessalineQorvane* q = arg;
    left = q->lpVtbl->Release(q);
    return &left;
}

static uint32_t ReleaseOnAnotherThread(TessalineQorvane* q) {
    pthread_t thread;
    void* left = NULL;
    /* 99 stands for a thread that could not be run. The callers expect 0, so it fails their check. */
    if (pthread_create(&thread, NULL, ReleaseHere, q) != 0 || pthread_join(thread, &left) != 0) return 99;
    return *(uint32_t*)left;
}

/* Shared between the main thread and the owner. The pipes order the accesses: q is written before
   the byte goes into created, and the main thread reads it after taking that byte out. */
typedef struct Owner {
    TessalineQorvane* q;
    int created[2], released[2]; /* pipes: the owner says it made its control, then waits until it was let go */
} Owner;

static void* OwnAControlUntilReleased(void* arg) {
    Owner* owner = arg;
    owner->q = NewControl();
    char signal = 0;
    if (write(owner->created[1], &signal, 1) != 1) return NULL;
    /* Waiting here keeps the thread alive but away from its event loop, so the control released by
       the main thread stays undestroyed until the thread ends. */
    if (read(owner->released[0], &signal, 1) != 1) return NULL; /* then ends without running its loop */
    return NULL;
}

static void TestReleaseOnAnotherThread(void) {
    current = "the last Release on another thread";
    /* The steps below read the module's count as a sign of whether one control is still there,
       which works only if nothing else is alive at the start. */
    CHECK_HR(lib.DllCanUnloadNow(), S_OK);
    TessalineQorvane* q = NewControl();
    BSTR subject = Str("still mine");
    q->lpVtbl->put_sendSubject(q, subject);
    lib.SysFreeString(subject);
    /* Release reports 0 although the object still exists. The reference count alone does not tell
       when the control is destroyed, so the test asks DllCanUnloadNow instead. */
    CHECK(ReleaseOnAnotherThread(q) == 0);
    CHECK_HR(lib.DllCanUnloadNow(), S_FALSE); /* not destroyed on the other thread */
    CHECK_HR(lib.TessalineProcessPendingEvents(0), S_OK);
    CHECK_HR(lib.DllCanUnloadNow(), S_OK); /* its own loop did */

    current = "a control let go elsewhere, destroyed at the next creation";
    q = NewControl();
    CHECK(ReleaseOnAnotherThread(q) == 0);
    /* Making this control destroys the one waiting from the line before. Releasing the new one on
       its own thread then ends it at once, so S_OK follows without the loop having run. */
    TessalineQorvane* next = NewControl();
    CHECK(next->lpVtbl->Release(next) == 0);
    CHECK_HR(lib.DllCanUnloadNow(), S_OK);
    CHECK_HR(lib.TessalineProcessPendingEvents(0), S_OK); /* the wake-up finds nothing left */

    current = "a control let go elsewhere, destroyed as its thread ends";
    Owner owner;
    memset(&owner, 0, sizeof owner);
    CHECK(pipe(owner.created) == 0 && pipe(owner.released) == 0);
    pthread_t thread;
    CHECK(pthread_create(&thread, NULL, OwnAControlUntilReleased, &owner) == 0);
    char signal = 0;
    /* The read blocks until the owner thread has made its control, so q is not looked at too
       early. */
    CHECK(read(owner.created[0], &signal, 1) == 1 && owner.q != NULL);
    if (owner.q) CHECK(owner.q->lpVtbl->Release(owner.q) == 0);
    CHECK_HR(lib.DllCanUnloadNow(), S_FALSE); /* its thread still runs */
    /* This byte lets the owner thread return. Its control is still waiting for it, and the join
       has to come before the next count, because the control is destroyed only as the thread ends. */
    CHECK(write(owner.released[1], &signal, 1) == 1);
    CHECK(pthread_join(thread, NULL) == 0);
    CHECK_HR(lib.DllCanUnloadNow(), S_OK);
    for (int i = 0; i < 2; ++i) {
        close(owner.created[i]);
        close(owner.released[i]);
    }
}

/* An event sink that lives on the stack and only counts its references. The face comes first, so
   the IUnknown pointer the module holds can be cast back to the Sink around it. answersEvents
   decides whether it admits to the events interface. */
typedef struct Sink {
    IUnknown face;
    uint32_t references;
    int answersEvents;
} Sink;

static HRESULT SinkQueryInterface(IUnknown* self, const IID* riid, void** ppv) {
    Sink* sink = (Sink*)self;
    *ppv = NULL;
    /* Ids are compared by value over the whole GUID, since the module may pass a pointer of its
       own. Success adds a reference that the asker has to release, and a refusal leaves the count
       alone. */
    if (memcmp(riid, TessalineIidIUnknown(), sizeof(GUID)) != 0 &&
        !(sink->answersEvents && memcmp(riid, TessalineDiidQorvaneEvents(), sizeof(GUID)) == 0))
        return E_NOINTERFACE;
    ++sink->references;
    *ppv = self;
    return S_OK;
}
static uint32_t SinkAddRef(IUnknown* self) { return ++((Sink*)self)->references; }
/* Reaching 0 frees nothing, because the Sink is a local variable. The counts can therefore be read
   after the control is gone. */
static uint32_t SinkRelease(IUnknown* self) { return --((Sink*)self)->references; }
static const IUnknownVtbl kSinkTable = {SinkQueryInterface, SinkAddRef, SinkRelease};

static void TestConnectionPoint(void) {
    current = "connection point";
    TessalineQorvane* q = NewControl();
    IConnectionPointContainer* cpc = NULL;
    IConnectionPoint* point = NULL;
    q->lpVtbl->QueryInterface(q, TessalineIidIConnectionPointContainer(), (void**)&cpc);
    /* The container offers a connection point for the events interface only, and IDispatch itself
       is not one, although events are delivered in its style. */
    CHECK_HR(cpc->lpVtbl->FindConnectionPoint(cpc, TessalineIidIDispatch(), &point), CONNECT_E_NOCONNECTION);
    CHECK(point == NULL);
    CHECK_HR(cpc->lpVtbl->FindConnectionPoint(cpc, TessalineDiidQorvaneEvents(), &point), S_OK);
    IID iid;
    CHECK_HR(point->lpVtbl->GetConnectionInterface(point, &iid), S_OK);
    CHECK(memcmp(&iid, TessalineDiidQorvaneEvents(), sizeof iid) == 0);

    /* Both start with one reference, the test's own. stranger answers to IUnknown but not to the
       events interface, so it is the one that Advise has to turn down. */
    Sink events = {{&kSinkTable}, 1, 1}, stranger = {{&kSinkTable}, 1, 0};
    uint32_t cookie = 0, other = 0;
    CHECK_HR(point->lpVtbl->Advise(point, &events.face, &cookie), S_OK);
    /* The connection holds one reference to the sink, which makes 2. The cookie is what Unadvise
       needs to end it, and 0 is not a valid one. */
    CHECK(cookie != 0 && events.references == 2);
    CHECK_HR(point->lpVtbl->Advise(point, &stranger.face, &other), CONNECT_E_CANNOTCONNECT);
    /* Whatever references Advise took while asking the sink for its interface must be given back
       when it refuses. */
    CHECK(stranger.references == 1);
    /* An unknown cookie is refused and must not end the real connection, whose own Unadvise
       succeeds next. */
    CHECK_HR(point->lpVtbl->Unadvise(point, cookie + 1), CONNECT_E_NOCONNECTION);
    CHECK_HR(point->lpVtbl->Unadvise(point, cookie), S_OK);
    CHECK(events.references == 1);
    /* Connected again and left that way on purpose, so that the last Release of the control has a
       sink to let go of. */
    CHECK_HR(point->lpVtbl->Advise(point, &events.face, &cookie), S_OK);
    point->lpVtbl->Release(point);
    cpc->lpVtbl->Release(cpc);
    q->lpVtbl->Release(q);
    CHECK(events.references == 1); /* the object let go of its sink as it went */
}

static void TestOptions(void) {
    current = "options";
    TessalineQorvane* q = NewControl();
    ITessalineOptions* o = NULL;
    CHECK_HR(q->lpVtbl->QueryInterface(q, TessalineIidOptions(), (void**)&o), S_OK);
    /* A route has the form name:port=address:port: connections to the first part go to the second.
       The bad text has neither a port nor a target. */
    BSTR address = Str("alice@example.test"), good = Str("mail.example.test:25=127.0.0.1:2525"), bad = Str("nowhere");
    q->lpVtbl->put_LocalEmailAddress(q, address);
    q->lpVtbl->put_FlgDelete(q, VARIANT_TRUE);
    /* Refused options come before the accepted ones, so the test also shows that a refusal does
       not close the options for further changes. */
    CHECK_HR(o->lpVtbl->AddRoute(o, bad), E_INVALIDARG);
    CHECK_HR(o->lpVtbl->SetTimeout(o, 0), E_INVALIDARG);
    CHECK_HR(o->lpVtbl->AddRoute(o, good), S_OK);
    CHECK_HR(o->lpVtbl->SetTimeout(o, 5000), S_OK);
    BSTR out = NULL;
    VARIANT_BOOL flag = 0;
    CHECK_HR(q->lpVtbl->get_LocalEmailAddress(q, &out), S_OK); /* the properties stay */
    CHECK(StrIs(out, "alice@example.test"));
    CHECK_HR(q->lpVtbl->get_FlgDelete(q, &flag), S_OK);
    CHECK(flag == VARIANT_TRUE);
    int16_t n = 1;
    /* Number 1 is accepted although nothing has been retrieved. What matters here is that it
       counts as the control's first method, after which the options are fixed. */
    CHECK_HR(q->lpVtbl->SetMessNum(q, &n), S_OK);
    CHECK_HR(o->lpVtbl->AddRoute(o, good), E_UNEXPECTED); /* too late once a method has run */
    lib.SysFreeString(out);
    lib.SysFreeString(address);
    lib.SysFreeString(good);
    lib.SysFreeString(bad);
    o->lpVtbl->Release(o);
    q->lpVtbl->Release(q);
}

/* A loopback port where nothing listens (a port just let go of; nobody else takes it so soon). */
static unsigned ClosedPort(void) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    unsigned port = 0;
    /* The port in the zeroed address is 0, so bind lets the system choose a free one and
       getsockname reads which. Since listen is never called and the socket is closed, a later
       connection to the port is refused. The result is 0 if a step fails. */
    if (fd >= 0 && bind(fd, (struct sockaddr*)&address, sizeof address) == 0 &&
        getsockname(fd, (struct sockaddr*)&address, &length) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0) close(fd);
    return port;
}

/* The string as bytes (units above 255 as '?'), cut to fit. */
static const char* Bytes(BSTR s) {
    /* One static buffer, so the result holds only until the next call. Texts are cut at 1023
       characters, and a zero inside the string ends it for strstr. */
    static char bytes[1024];
    uint32_t n = lib.SysStringLen(s);
    if (n >= sizeof bytes) n = sizeof bytes - 1;
    for (uint32_t i = 0; i < n; ++i) bytes[i] = s[i] < 256 ? (char)s[i] : '?';
    bytes[n] = 0;
    return bytes;
}

/* Prints both texts when the part is missing, because the CHECK around it would show only its own
   source text. */
static int Contains(BSTR s, const char* text) {
    if (strstr(Bytes(s), text)) return 1;
    fprintf(stderr, "  \"%s\" does not contain \"%s\"\n", Bytes(s), text);
    return 0;
}

static int RefusalSays(ITessalineOptions* o, const char* text) {
    BSTR refusal = NULL;
    /* An empty text asks for an empty refusal. It needs its own branch, because strstr finds "" in
       every string and would accept any message. A non-empty text may be just a part of the
       message. */
    int says = o->lpVtbl->GetRefusal(o, &refusal) == S_OK && (text[0] ? Contains(refusal, text) : lib.SysStringLen(refusal) == 0);
    lib.SysFreeString(refusal);
    return says;
}

/* The options a real provider needs, each refused by the control's own rule where it has one,
 * with the control's message; a refused value changes nothing. */
static void TestProviderOptions(void) {
    current = "provider options";
    TessalineQorvane* q = NewControl();
    ITessalineOptions* o = NULL;
    CHECK_HR(q->lpVtbl->QueryInterface(q, TessalineIidOptions(), (void**)&o), S_OK);
    const ITessalineOptionsVtbl* t = o->lpVtbl;
    BSTR server = Str("smtp.example.test"), badServer = Str("smtp example"), missing = Str("/nonexistent/ca.pem");
    BSTR user = Str("bob"), password = Str("s3cret-pw"), empty = Str("");
    OLECHAR euro[] = {0x20AC};
    BSTR wide = lib.SysAllocStringLen(euro, 1);

    CHECK(RefusalSays(o, ""));
    CHECK_HR(t->SetSecurity(o, 3, TESSALINE_SECURITY_TLS), E_INVALIDARG);
    CHECK(RefusalSays(o, "there is no protocol 3"));
    CHECK_HR(t->SetSecurity(o, TESSALINE_PROTOCOL_SMTP, 7), E_INVALIDARG);
    CHECK(RefusalSays(o, "security mode 7"));
    /* 65536 is one above the highest port number, so this checks the exact edge of the range. */
    CHECK_HR(t->SetPort(o, TESSALINE_PROTOCOL_POP3, 65536), E_INVALIDARG);
    CHECK(RefusalSays(o, "above 65535"));
    CHECK_HR(t->SetPipelining(o, 3), E_INVALIDARG);
    /* In this test the code tells who refused. The host name and the certificate file break a rule
       of the control and give TESSALINE_E_INVALIDARGUMENT. A number out of range or a unit above
       255 gives E_INVALIDARG. */
    CHECK_HR(t->SetServer(o, TESSALINE_PROTOCOL_SMTP, badServer), TESSALINE_E_INVALIDARGUMENT);
    CHECK(RefusalSays(o, "no host name or address"));
    CHECK_HR(t->SetCaFile(o, missing), TESSALINE_E_INVALIDARGUMENT);
    CHECK(RefusalSays(o, "cannot be read"));
    CHECK_HR(t->SetSmtpUser(o, wide), E_INVALIDARG);
    CHECK(RefusalSays(o, "not 8-bit text"));
    CHECK_HR(t->SetSmtpPassword(o, password), S_OK);
    CHECK(RefusalSays(o, "")); /* a value taken clears the refusal */
    CHECK_HR(t->GetRefusal(o, NULL), E_POINTER);

    /* Accepted values follow the refused ones for the same options. This server and the port 587
       below are the ones the failure message has to name later. */
    CHECK_HR(t->SetServer(o, TESSALINE_PROTOCOL_SMTP, server), S_OK);
    CHECK_HR(t->SetPort(o, TESSALINE_PROTOCOL_SMTP, 587), S_OK);
    /* Security is set for POP3 only. SMTP stays plain, which is the condition that makes the send
       below refuse to use the user and password. */
    CHECK_HR(t->SetSecurity(o, TESSALINE_PROTOCOL_POP3, TESSALINE_SECURITY_STARTTLS), S_OK);
    CHECK_HR(t->SetCaFile(o, empty), S_OK);
    CHECK_HR(t->SetInsecureSkipCertificateVerification(o, VARIANT_TRUE), S_OK);
    CHECK_HR(t->SetPipelining(o, TESSALINE_PIPELINING_AUTO), S_OK);
    CHECK_HR(t->SetSmtpUser(o, user), S_OK);

    /* A user for a plain connection without the switch: the send fails at once, unconnected,
     * naming the server and port chosen above, never the password. */
    BSTR address = Str("alice@example.test");
    q->lpVtbl->put_LocalEmailAddress(q, address);
    q->lpVtbl->put_RemoteEmailAddress(q, address);
    /* The method itself succeeds, because a send reports its end through the outcome and not
       through this return value. No events are processed before the outcome is read, so the
       failure must already be there. */
    CHECK_HR(q->lpVtbl->SendMail(q), S_OK);
    ITessalineOutcomes* outcomes = NULL;
    CHECK_HR(q->lpVtbl->QueryInterface(q, TessalineIidOutcomes(), (void**)&outcomes), S_OK);
    int32_t state = -1;
    HRESULT scode = 0;
    BSTR message = NULL;
    CHECK_HR(outcomes->lpVtbl->GetSendOutcome(outcomes, &state, &scode, &message, NULL), S_OK);
    CHECK(state == TESSALINE_SEND_FAILED && scode == TESSALINE_E_AUTHUNAVAILABLE);
    CHECK(Contains(message, "will not send the password to smtp.example.test:587"));
    /* The search is for a piece of the password, so a message that showed only part of it would be
       caught too. */
    CHECK(strstr(Bytes(message), "s3cret") == NULL);
    lib.SysFreeString(message);
    CHECK_HR(t->SetPort(o, TESSALINE_PROTOCOL_SMTP, 25), E_UNEXPECTED); /* too late now */

    BSTR strings[] = {server, badServer, missing, user, password, empty, wide, address};
    for (size_t i = 0; i < sizeof strings / sizeof strings[0]; ++i) lib.SysFreeString(strings[i]);
    outcomes->lpVtbl->Release(outcomes);
    o->lpVtbl->Release(o);
    q->lpVtbl->Release(q);
}

/* The retrieval, known-id, chunking, message and log-in options: each value outside its range
 * refused with the reason, each allowed one taken. */
static void TestMessageAndLoginOptions(void) {
    current = "message and log-in options";
    TessalineQorvane* q = NewControl();
    ITessalineOptions* o = NULL;
    CHECK_HR(q->lpVtbl->QueryInterface(q, TessalineIidOptions(), (void**)&o), S_OK);
    const ITessalineOptionsVtbl* t = o->lpVtbl;
    char tooLong[80];
    memset(tooLong, 'u', 71);
    tooLong[71] = 0;
    OLECHAR euro[] = {0x20AC};
    BSTR wide = lib.SysAllocStringLen(euro, 1), longest = Str(tooLong + 1), overLong = Str(tooLong);
    BSTR empty = Str(""), spaced = Str("a b"), control = Str("a\tb"), uid = Str("UID-1.a+b"), name = Str("Ana Lima");

    struct {
        HRESULT (*set)(ITessalineOptions*, int32_t);
        int32_t refused;
        const char* says;
        int32_t taken;
    } choices[] = {
        {t->SetRetrieval, 2, "no retrieval mode 2 (TOP 0, RETR 1)", TESSALINE_FETCH_RETR},
        {t->SetRetrieval, -1, "no retrieval mode -1", TESSALINE_FETCH_TOP},
        {t->SetChunking, 2, "no chunking mode 2 (off 0, auto 1)", TESSALINE_CHUNKING_AUTO},
        {t->SetPop3Login, 5, "no POP3 log-in 5", TESSALINE_POP3_LOGIN_PLAIN},
        {t->SetPop3Login, -1, "no POP3 log-in -1", TESSALINE_POP3_LOGIN_SCRAM},
        {t->SetPop3Login, 5, "(USER/PASS 0, SASL PLAIN 1, OAuth 2.0 2, SCRAM 3, automatic 4)",
         TESSALINE_POP3_LOGIN_AUTOMATIC},
        {t->SetSmtpLogin, 4, "no SMTP log-in 4", TESSALINE_SMTP_LOGIN_OAUTH2},
        {t->SetSmtpLogin, 4, "(password 0, OAuth 2.0 1, SCRAM 2, automatic 3)", TESSALINE_SMTP_LOGIN_SCRAM},
        {t->SetSmtpLogin, -1, "no SMTP log-in -1", TESSALINE_SMTP_LOGIN_AUTOMATIC},
    };
    for (size_t i = 0; i < sizeof choices / sizeof choices[0]; ++i) {
        CHECK_HR(choices[i].set(o, choices[i].refused), E_INVALIDARG);
        CHECK(RefusalSays(o, choices[i].says));
        CHECK_HR(choices[i].set(o, choices[i].taken), S_OK);
        CHECK(RefusalSays(o, ""));
    }

    struct {
        BSTR uid;
        HRESULT hr;
        const char* says;
    } uids[] = {
        {empty, E_INVALIDARG, "empty unique id"},
        {spaced, E_INVALIDARG, "other than printable ASCII"},
        {control, E_INVALIDARG, "other than printable ASCII"},
        {overLong, E_INVALIDARG, "longer than 70"},
        {wide, E_INVALIDARG, "not 8-bit text"},
        {longest, S_OK, ""},
        {uid, S_OK, ""},
    };
    for (size_t i = 0; i < sizeof uids / sizeof uids[0]; ++i) {
        CHECK_HR(t->AddKnownUid(o, uids[i].uid), uids[i].hr);
        CHECK(RefusalSays(o, uids[i].says));
    }
    CHECK_HR(t->ClearKnownUids(o), S_OK);
    CHECK_HR(t->SetInternetMessage(o, VARIANT_TRUE), S_OK);
    CHECK_HR(t->SetFromName(o, wide), E_INVALIDARG);
    CHECK(RefusalSays(o, "the sender's name is not 8-bit text"));
    CHECK_HR(t->SetFromName(o, name), S_OK);
    CHECK_HR(t->SetOAuth2Token(o, wide), E_INVALIDARG);
    CHECK(RefusalSays(o, "token is not 8-bit text"));
    /* Recipients and Message-IDs are checked by the control, and change between sends too. */
    BSTR carol = Str("carol@example.test"), noAt = Str("carol"), parent = Str("parent@example.test");
    CHECK_HR(t->AddRecipient(o, TESSALINE_RECIPIENT_CC, carol), S_OK);
    CHECK_HR(t->AddRecipient(o, 3, carol), E_INVALIDARG);
    CHECK(RefusalSays(o, "To 0, Cc 1 or Bcc 2"));
    CHECK_HR(t->AddRecipient(o, TESSALINE_RECIPIENT_BCC, noAt), TESSALINE_E_INVALIDARGUMENT);
    CHECK(RefusalSays(o, "Options::bcc holds \"carol\""));
    CHECK_HR(t->SetInReplyTo(o, noAt), TESSALINE_E_INVALIDARGUMENT);
    CHECK_HR(t->SetInReplyTo(o, parent), S_OK);
    CHECK_HR(t->AddReference(o, parent), S_OK);

    int16_t n = 1;
    CHECK_HR(q->lpVtbl->SetMessNum(q, &n), S_OK);
    CHECK_HR(t->SetRetrieval(o, TESSALINE_FETCH_TOP), E_UNEXPECTED);
    CHECK_HR(t->AddKnownUid(o, uid), E_UNEXPECTED);
    CHECK_HR(t->ClearKnownUids(o), E_UNEXPECTED);
    CHECK_HR(t->SetFromName(o, name), E_UNEXPECTED);
    CHECK_HR(t->SetOAuth2Token(o, uid), S_OK); /* the token is not an option of the control's making */
    CHECK_HR(t->ClearRecipients(o), S_OK);
    CHECK_HR(t->AddRecipient(o, TESSALINE_RECIPIENT_TO, carol), S_OK);
    CHECK_HR(t->AddRecipient(o, TESSALINE_RECIPIENT_TO, noAt), TESSALINE_E_INVALIDARGUMENT);
    CHECK_HR(t->SetMessageId(o, parent), S_OK);
    CHECK_HR(t->ClearReferences(o), S_OK);

    BSTR strings[] = {wide, longest, overLong, empty, spaced, control, uid, name, carol, noAt, parent};
    for (size_t i = 0; i < sizeof strings / sizeof strings[0]; ++i) lib.SysFreeString(strings[i]);
    o->lpVtbl->Release(o);
    q->lpVtbl->Release(q);
}

/* The OAuth 2.0 token is read as each method starts: none set, GetMail fails before it
 * connects; set after that first call, the next GetMail uses it and goes on to connect. The
 * token shows in no message. */
static void TestOAuth2TokenPerCall(void) {
    current = "OAuth 2.0 token per call";
    TessalineQorvane* q = NewControl();
    ITessalineOptions* o = NULL;
    ITessalineOutcomes* out = NULL;
    CHECK_HR(q->lpVtbl->QueryInterface(q, TessalineIidOptions(), (void**)&o), S_OK);
    CHECK_HR(q->lpVtbl->QueryInterface(q, TessalineIidOutcomes(), (void**)&out), S_OK);
    char text[128];
    /* The route turns the dialled name into a loopback port where nothing listens. No name lookup
       or outside network is needed, and the connection is refused quickly. */
    snprintf(text, sizeof text, "pop.example.test:110=127.0.0.1:%u", ClosedPort());
    BSTR route = Str(text), server = Str("pop.example.test"), address = Str("alice@example.test");
    BSTR token = Str("ya29.tok3n-s3cret"), empty = Str(""), message = NULL;
    CHECK_HR(o->lpVtbl->AddRoute(o, route), S_OK);
    CHECK_HR(o->lpVtbl->SetServer(o, TESSALINE_PROTOCOL_POP3, server), S_OK);
    CHECK_HR(o->lpVtbl->SetPop3Login(o, TESSALINE_POP3_LOGIN_OAUTH2), S_OK);
    /* The connection is plain, and this switch permits a log-in over it. TestProviderOptions shows
       a plain send refused when no such permission is given. */
    CHECK_HR(o->lpVtbl->SetInsecureAllowAuthWithoutTls(o, VARIANT_TRUE), S_OK);
    q->lpVtbl->put_LocalEmailAddress(q, address);

    /* The two codes show how far a call got. TESSALINE_E_INVALIDARGUMENT means it stopped for want
       of a token, and TESSALINE_E_CONNECTFAILED means the token was found and the connection
       tried. The sequence is none, set, emptied, so the codes go one way and back again. */
    CHECK_HR(q->lpVtbl->GetMail(q), TESSALINE_E_INVALIDARGUMENT);
    CHECK_HR(o->lpVtbl->SetOAuth2Token(o, token), S_OK);
    CHECK_HR(q->lpVtbl->GetMail(q), TESSALINE_E_CONNECTFAILED);
    int32_t state = -1;
    CHECK_HR(out->lpVtbl->GetRetrievalOutcome(out, &state, NULL, &message, NULL), S_OK);
    /* The message names the server the control dialled, with the port of the plain protocol, even
       though the route led to another one. */
    CHECK(state == TESSALINE_RETRIEVAL_FAILED && Contains(message, "pop.example.test:110"));
    CHECK(strstr(Bytes(message), "s3cret") == NULL);
    lib.SysFreeString(message);
    CHECK_HR(o->lpVtbl->SetOAuth2Token(o, empty), S_OK); /* taken back: the next call has none */
    CHECK_HR(q->lpVtbl->GetMail(q), TESSALINE_E_INVALIDARGUMENT);

    BSTR strings[] = {route, server, address, token, empty};
    for (size_t i = 0; i < sizeof strings / sizeof strings[0]; ++i) lib.SysFreeString(strings[i]);
    out->lpVtbl->Release(out);
    o->lpVtbl->Release(o);
    q->lpVtbl->Release(q);
}

static void* OutcomeFromOtherThread(void* arg) {
    ITessalineOutcomes* outcomes = arg;
    /* Static so that the main thread can read it after the join. Only the state is asked for, but
       the refusal has to come before anything is written. */
    static HRESULT result;
    int32_t state = 0;
    result = outcomes->lpVtbl->GetSendOutcome(outcomes, &state, NULL, NULL, NULL);
    return &result;
}

/* How the last send and the last retrieval went, read through ITessalineOutcomes. */
static void TestOutcomes(void) {
    current = "outcomes of a new control";
    TessalineQorvane* q = NewControl();
    ITessalineOptions* o = NULL;
    ITessalineOutcomes* out = NULL;
    CHECK_HR(q->lpVtbl->QueryInterface(q, TessalineIidOptions(), (void**)&o), S_OK);
    CHECK_HR(q->lpVtbl->QueryInterface(q, TessalineIidOutcomes(), (void**)&out), S_OK);
    const ITessalineOutcomesVtbl* t = out->lpVtbl;
    int32_t state = -1, downloaded = -1, number = -1;
    HRESULT scode = 1;
    BSTR message = NULL, reply = NULL, reason = NULL;
    uint32_t count = 9;
    CHECK_HR(t->GetSendOutcome(out, &state, &scode, &message, &reply), S_OK);
    CHECK(state == TESSALINE_SEND_NONE && scode == S_OK && StrIs(message, "") && StrIs(reply, ""));
    lib.SysFreeString(message);
    lib.SysFreeString(reply);
    CHECK_HR(t->GetRetrievalOutcome(out, &state, &scode, NULL, &downloaded), S_OK);
    CHECK(state == TESSALINE_RETRIEVAL_NONE && scode == S_OK && downloaded == 0);
    CHECK_HR(t->GetRetrievalCount(out, TESSALINE_LIST_KEPT, &count), S_OK);
    CHECK(count == 0);
    CHECK_HR(t->GetRetrievalCount(out, 3, &count), E_INVALIDARG);
    CHECK_HR(t->GetRetrievalCount(out, TESSALINE_LIST_DELETED, NULL), E_POINTER);
    CHECK_HR(t->GetRetrievalEntry(out, TESSALINE_LIST_DELETED, 0, &number, &reason), DISP_E_BADINDEX);
    CHECK(reason == NULL);
    /* The rows, the skipped messages and the ids: none yet, with the same index and pointer rules. */
    BSTR messageId = NULL, uid = Str("stale"), unavailable = NULL;
    CHECK_HR(t->GetSendMessageId(out, &messageId), S_OK);
    CHECK(StrIs(messageId, ""));
    CHECK_HR(t->GetSendMessageId(out, NULL), E_POINTER);
    /* No check yet: nothing checked, nothing offered; a protocol that is neither is refused. */
    VARIANT_BOOL checked = VARIANT_TRUE, ok = VARIANT_TRUE, loggedIn = VARIANT_TRUE;
    BSTR tls = NULL, offered = Str("stale");
    CHECK_HR(t->GetCheckOutcome(out, TESSALINE_PROTOCOL_SMTP, &state, &checked, &ok, &scode, NULL, NULL, &loggedIn, &tls),
             S_OK);
    CHECK(state == TESSALINE_CHECK_NONE && checked == VARIANT_FALSE && ok == VARIANT_FALSE && scode == S_OK &&
          loggedIn == VARIANT_FALSE && StrIs(tls, ""));
    lib.SysFreeString(tls);
    CHECK_HR(t->GetCheckOutcome(out, 3, &state, NULL, NULL, NULL, NULL, NULL, NULL, NULL), E_INVALIDARG);
    count = 9;
    CHECK_HR(t->GetCheckOfferedCount(out, TESSALINE_PROTOCOL_POP3, &count), S_OK);
    CHECK(count == 0);
    BSTR stale = offered;
    CHECK_HR(t->GetCheckOffered(out, TESSALINE_PROTOCOL_POP3, 0, &offered), DISP_E_BADINDEX);
    CHECK(offered == NULL);
    lib.SysFreeString(stale);
    /* Without an address there is no server to check: refused, and nothing starts. */
    CHECK_HR(t->CheckServers(out), TESSALINE_E_INVALIDARGUMENT);
    CHECK_HR(t->GetCheckOutcome(out, TESSALINE_PROTOCOL_POP3, &state, NULL, NULL, NULL, NULL, NULL, NULL, NULL), S_OK);
    CHECK(state == TESSALINE_CHECK_NONE);
    count = 9;
    CHECK_HR(t->GetRetrievalRowCount(out, &count), S_OK);
    CHECK(count == 0);
    count = 9;
    CHECK_HR(t->GetRetrievalSkippedCount(out, &count), S_OK);
    CHECK(count == 0);
    CHECK_HR(t->GetRetrievalRowCount(out, NULL), E_POINTER);
    CHECK_HR(t->GetRetrievalSkippedCount(out, NULL), E_POINTER);
    BSTR given = uid;
    CHECK_HR(t->GetRetrievalRow(out, 0, &number, &uid), DISP_E_BADINDEX);
    CHECK(uid == NULL);
    uid = given;
    CHECK_HR(t->GetRetrievalSkipped(out, 0, &number, &uid), DISP_E_BADINDEX);
    CHECK(uid == NULL);
    CHECK_HR(t->GetUidsUnavailable(out, &unavailable), S_OK);
    CHECK(StrIs(unavailable, ""));
    CHECK_HR(t->GetUidsUnavailable(out, NULL), E_POINTER);
    lib.SysFreeString(messageId);
    lib.SysFreeString(given);
    lib.SysFreeString(unavailable);
    pthread_t thread;
    void* result = NULL;
    CHECK(pthread_create(&thread, NULL, OutcomeFromOtherThread, out) == 0 && pthread_join(thread, &result) == 0);
    CHECK_HR(*(HRESULT*)result, RPC_E_WRONG_THREAD);

    /* A send and a retrieval that cannot connect, each over TLS from the first byte to its server
     * by name: the outcomes give the state, the scode and the control's message, which names the
     * protocol's TLS port. */
    current = "outcomes of failed conversations";
    char text[256];
    unsigned closed = ClosedPort();
    BSTR smtp = Str("smtp.example.test"), pop3 = Str("pop.example.test"), address = Str("alice@example.test");
    snprintf(text, sizeof text, "smtp.example.test:465=127.0.0.1:%u", closed);
    BSTR smtpRoute = Str(text);
    snprintf(text, sizeof text, "pop.example.test:995=127.0.0.1:%u", closed);
    BSTR pop3Route = Str(text);
    CHECK_HR(o->lpVtbl->SetServer(o, TESSALINE_PROTOCOL_SMTP, smtp), S_OK);
    CHECK_HR(o->lpVtbl->SetServer(o, TESSALINE_PROTOCOL_POP3, pop3), S_OK);
    CHECK_HR(o->lpVtbl->SetSecurity(o, TESSALINE_PROTOCOL_SMTP, TESSALINE_SECURITY_TLS), S_OK);
    CHECK_HR(o->lpVtbl->SetSecurity(o, TESSALINE_PROTOCOL_POP3, TESSALINE_SECURITY_TLS), S_OK);
    CHECK_HR(o->lpVtbl->AddRoute(o, smtpRoute), S_OK);
    CHECK_HR(o->lpVtbl->AddRoute(o, pop3Route), S_OK);
    CHECK_HR(o->lpVtbl->SetTimeout(o, 10000), S_OK);
    q->lpVtbl->put_LocalEmailAddress(q, address);
    q->lpVtbl->put_RemoteEmailAddress(q, address);

    CHECK_HR(q->lpVtbl->SendMail(q), S_OK);
    CHECK_HR(t->GetSendOutcome(out, &state, NULL, NULL, NULL), S_OK);
    CHECK(state == TESSALINE_SEND_IN_PROGRESS);
    for (int i = 0; i < 200 && state == TESSALINE_SEND_IN_PROGRESS; ++i) {
        lib.TessalineProcessPendingEvents(100);
        t->GetSendOutcome(out, &state, NULL, NULL, NULL);
    }
    CHECK_HR(t->GetSendOutcome(out, &state, &scode, &message, &reply), S_OK);
    CHECK(state == TESSALINE_SEND_FAILED && scode == TESSALINE_E_CONNECTFAILED);
    CHECK(Contains(message, "smtp.example.test:465") && StrIs(reply, ""));
    lib.SysFreeString(message);
    lib.SysFreeString(reply);

    CHECK_HR(q->lpVtbl->GetMail(q), TESSALINE_E_CONNECTFAILED);
    CHECK_HR(t->GetRetrievalOutcome(out, &state, &scode, &message, &downloaded), S_OK);
    CHECK(state == TESSALINE_RETRIEVAL_FAILED && scode == TESSALINE_E_CONNECTFAILED && downloaded == 0);
    CHECK(Contains(message, "pop.example.test:995"));
    lib.SysFreeString(message);
    BSTR strings[] = {smtp, pop3, address, smtpRoute, pop3Route};
    for (size_t i = 0; i < sizeof strings / sizeof strings[0]; ++i) lib.SysFreeString(strings[i]);
    out->lpVtbl->Release(out);
    o->lpVtbl->Release(o);
    q->lpVtbl->Release(q);
}

/* A string of n bytes, zeros included. */
static BSTR StrOf(const char* bytes, size_t n) {
    /* The length comes from the caller and not from strlen, so zeros inside the data are kept. */
    BSTR s = lib.SysAllocStringLen(NULL, (uint32_t)n);
    for (size_t i = 0; i < n; ++i) s[i] = (unsigned char)bytes[i];
    return s;
}

/* The counterpart of StrIs for data with zeros in it. The expected length is passed in, as strlen
   would end at the first zero. */
static int BytesAre(BSTR s, const char* bytes, size_t n) {
    if (lib.SysStringLen(s) != n) return 0;
    for (size_t i = 0; i < n; ++i)
        if (s[i] != (unsigned char)bytes[i]) return 0;
    return 1;
}

static int MessagesFailureSays(ITessalineMessages* m, const char* text) {
    BSTR failure = NULL;
    /* The same rule as RefusalSays, for the other interface: an empty text demands that no failure
       is recorded, and a non-empty one has to be part of the message. */
    int says = m->lpVtbl->GetMessagesFailure(m, &failure) == S_OK &&
               (text[0] ? Contains(failure, text) : lib.SysStringLen(failure) == 0);
    lib.SysFreeString(failure);
    return says;
}

static void* KnownUidsFromOtherThread(void* arg) {
    ITessalineMessages* m = arg;
    static HRESULT result;
    result = m->lpVtbl->SetKnownUids(m, VARIANT_FALSE, NULL);
    return &result;
}

/* The decoded view through ITessalineMessages: of a message's bytes, every field with its
 * non-ASCII text in UTF-8 and a binary attachment byte for byte; what a malformed message and a
 * wrong call get; and the known ids, replaced between calls and refused while FlgBusy is true. */
static void TestMessages(void) {
    current = "the decoded view";
    TessalineQorvane* q = NewControl();
    ITessalineMessages* m = NULL;
    CHECK_HR(q->lpVtbl->QueryInterface(q, TessalineIidMessages(), (void**)&m), S_OK);
    const ITessalineMessagesVtbl* t = m->lpVtbl;
    BSTR subject = NULL, id = NULL, text = NULL, raw = NULL, name = NULL, address = NULL, type = NULL, data = NULL;
    uint32_t count = 9;

    /* Before any message has been parsed there is no view, so a read is refused as a call out of
       order and not answered with empty fields. */
    CHECK_HR(t->GetViewFields(m, &subject, NULL, NULL, NULL), E_UNEXPECTED);
    CHECK(subject == NULL && MessagesFailureSays(m, "there is no view"));
    CHECK_HR(t->ViewMessage(m, 1), TESSALINE_E_OUTOFRANGE); /* no retrieval yet */
    CHECK(MessagesFailureSays(m, "no message 1 to view"));

    static const char message[] =
        "From: =?utf-8?q?J=C3=BCrgen_M=C3=BCller?= <jm@example.de>\r\n"
        "To: ann@example.org, \"Doe, Jane\" <jane@example.org>\r\n"
        "Subject: =?iso-8859-1?q?Gr=FC=DFe?=\r\n"
        "Date: Tue, 05 Mar 2024 14:07:09 +0100\r\n"
        "Message-ID: <abc.123@example.de>\r\n"
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
        "--b\r\nContent-Type: text/plain; charset=iso-8859-1\r\n\r\nK\xf6ln\r\n"
        "--b\r\nContent-Type: application/octet-stream; name=\"a.bin\"\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\nAP8BgA==\r\n--b--\r\n";
    /* One is taken off the array's size to leave out the terminator of the C literal, which is not
       part of the message. */
    BSTR given = StrOf(message, sizeof message - 1);
    CHECK_HR(t->ParseMessage(m, given), S_OK);
    CHECK(MessagesFailureSays(m, ""));
    CHECK_HR(t->GetViewFields(m, &subject, &id, &text, &raw), S_OK);
    /* The literal is split before the last letter because a hex escape takes every hex digit that
       follows, and e is one. The subject and text come out in UTF-8: the single byte F6 becomes
       the two bytes C3 B6. The id loses its angle brackets. */
    CHECK(StrIs(subject, "Gr\xc3\xbc\xc3\x9f" "e") && StrIs(id, "abc.123@example.de") && StrIs(text, "K\xc3\xb6ln"));
    CHECK(BytesAre(raw, message, sizeof message - 1));
    lib.SysFreeString(subject), lib.SysFreeString(id), lib.SysFreeString(text), lib.SysFreeString(raw);
    /* Each result is optional. With none wanted, the call still succeeds and so tells whether a
       view exists. */
    CHECK_HR(t->GetViewFields(m, NULL, NULL, NULL, NULL), S_OK);

    VARIANT_BOOL parsed = 0;
    int64_t unixSeconds = 0;
    int32_t offset = 0;
    CHECK_HR(t->GetViewDate(m, &text, &parsed, &unixSeconds, &offset), S_OK);
    /* 14:07:09 at +0100 is 13:07:09 UTC, which is 47229 seconds into the day, and the seconds are
       counted in UTC. The offset is given in minutes, so one hour is 60. */
    CHECK(StrIs(text, "Tue, 05 Mar 2024 14:07:09 +0100") && parsed == VARIANT_TRUE && unixSeconds == 1709644029 &&
          offset == 60);
    lib.SysFreeString(text);

    CHECK_HR(t->GetViewMailboxCount(m, TESSALINE_VIEW_FROM, &count), S_OK);
    CHECK(count == 1);
    CHECK_HR(t->GetViewMailbox(m, TESSALINE_VIEW_FROM, 0, &name, &address), S_OK);
    CHECK(StrIs(name, "J\xc3\xbcrgen M\xc3\xbcller") && StrIs(address, "jm@example.de"));
    lib.SysFreeString(name), lib.SysFreeString(address);
    CHECK_HR(t->GetViewMailboxCount(m, TESSALINE_VIEW_TO, &count), S_OK);
    /* The comma in the quoted name does not separate addresses, so the line holds two mailboxes
       and not three. */
    CHECK(count == 2);
    CHECK_HR(t->GetViewMailbox(m, TESSALINE_VIEW_TO, 1, &name, &address), S_OK);
    CHECK(StrIs(name, "Doe, Jane") && StrIs(address, "jane@example.org"));
    lib.SysFreeString(name), lib.SysFreeString(address);
    CHECK_HR(t->GetViewMailboxCount(m, TESSALINE_VIEW_CC, &count), S_OK);
    CHECK(count == 0);
    name = Str("stale");
    /* The same precaution as in TestOutcomes: the refused call clears name, and this pointer keeps
       the string for freeing. */
    BSTR stale = name;
    CHECK_HR(t->GetViewMailbox(m, TESSALINE_VIEW_TO, 2, &name, NULL), DISP_E_BADINDEX);
    CHECK(name == NULL);
    CHECK_HR(t->GetViewMailboxCount(m, 3, &count), E_INVALIDARG);
    CHECK_HR(t->GetViewMailboxCount(m, TESSALINE_VIEW_TO, NULL), E_POINTER);
    lib.SysFreeString(stale);

    CHECK_HR(t->GetViewAttachmentCount(m, &count), S_OK);
    CHECK(count == 1);
    CHECK_HR(t->GetViewAttachment(m, 0, &name, &type, &data), S_OK);
    /* The first expected byte is 0, so StrIs would compare against an empty text. BytesAre gets
       the length 4 and compares every byte. */
    CHECK(StrIs(name, "a.bin") && StrIs(type, "application/octet-stream") && BytesAre(data, "\x00\xff\x01\x80", 4));
    lib.SysFreeString(name), lib.SysFreeString(type), lib.SysFreeString(data);
    CHECK_HR(t->GetViewAttachment(m, 1, &name, NULL, NULL), DISP_E_BADINDEX);
    CHECK_HR(t->GetViewProblemCount(m, &count), S_OK);
    CHECK(count == 0);
    CHECK_HR(t->GetViewProblem(m, 0, &text), DISP_E_BADINDEX);
    lib.SysFreeString(given);

    /* A message that is no date and no MIME still gets its reading, and its problems. */
    current = "the decoded view of a malformed message";
    given = Str("Subject: x\r\nDate: foo\r\n\r\nText\r\n");
    CHECK_HR(t->ParseMessage(m, given), S_OK);
    CHECK_HR(t->GetViewDate(m, &text, &parsed, &unixSeconds, &offset), S_OK);
    /* These variables still held the values of the first message, so the zeros show that the call
       wrote them. The text of the header is given as it stands, and parsed tells a date at second
       0 from no date. */
    CHECK(StrIs(text, "foo") && parsed == VARIANT_FALSE && unixSeconds == 0 && offset == 0);
    lib.SysFreeString(text);
    CHECK_HR(t->GetViewMailboxCount(m, TESSALINE_VIEW_FROM, &count), S_OK);
    CHECK(count == 0);
    CHECK_HR(t->GetViewProblemCount(m, &count), S_OK);
    CHECK(count == 2);
    CHECK_HR(t->GetViewProblem(m, 1, &text), S_OK);
    CHECK(Contains(text, "is no date"));
    lib.SysFreeString(text);
    lib.SysFreeString(given);
    /* A unit above 255 is refused, and the view before it is gone. */
    OLECHAR wideUnits[] = {'S', 0x263A};
    BSTR wide = lib.SysAllocStringLen(wideUnits, 2);
    CHECK_HR(t->ParseMessage(m, wide), E_INVALIDARG);
    CHECK(MessagesFailureSays(m, "unit above 255"));
    /* Refused as a read without a view: the failed parse discarded the earlier message instead of
       leaving it to be mistaken for the new one. */
    CHECK_HR(t->GetViewProblemCount(m, &count), E_UNEXPECTED);

    /* The known ids: at any time between calls, also after the control's first method. */
    current = "known ids between calls";
    int16_t n = 1;
    CHECK_HR(q->lpVtbl->SetMessNum(q, &n), S_OK);
    /* Blanks, line ends and tabs separate the ids, so the first list holds a1, b2 and c3. In the
       second, "ok" is valid but the next id is an x and 70 digits, 71 characters, and one such id
       refuses the whole list. */
    BSTR list = Str(" a1 b2\r\nc3\t"), overLong = Str("ok x" "1234567890123456789012345678901234567890123456789012345678901234567890");
    CHECK_HR(t->SetKnownUids(m, VARIANT_TRUE, list), S_OK);
    /* A NULL list is accepted as an empty string is, and gives no ids. */
    CHECK_HR(t->SetKnownUids(m, VARIANT_TRUE, NULL), S_OK);
    CHECK_HR(t->SetKnownUids(m, VARIANT_FALSE, wide), S_OK); /* the list is not read */
    CHECK_HR(t->SetKnownUids(m, VARIANT_TRUE, overLong), E_INVALIDARG);
    CHECK(MessagesFailureSays(m, "longer than 70 characters"));
    CHECK_HR(t->SetKnownUids(m, VARIANT_TRUE, wide), E_INVALIDARG);
    CHECK(MessagesFailureSays(m, "not 8-bit text"));
    /* The host may write FlgBusy, so the busy state can be tested without a conversation. It has
       to be set back to false before the same list is accepted again. */
    CHECK_HR(q->lpVtbl->put_FlgBusy(q, VARIANT_TRUE), S_OK);
    CHECK_HR(t->SetKnownUids(m, VARIANT_TRUE, list), TESSALINE_E_BUSY);
    CHECK(MessagesFailureSays(m, "while FlgBusy is true"));
    CHECK_HR(q->lpVtbl->put_FlgBusy(q, VARIANT_FALSE), S_OK);
    CHECK_HR(t->SetKnownUids(m, VARIANT_TRUE, list), S_OK);
    CHECK(MessagesFailureSays(m, ""));
    pthread_t thread;
    void* result = NULL;
    CHECK(pthread_create(&thread, NULL, KnownUidsFromOtherThread, m) == 0 && pthread_join(thread, &result) == 0);
    CHECK_HR(*(HRESULT*)result, RPC_E_WRONG_THREAD);

    lib.SysFreeString(list), lib.SysFreeString(overLong), lib.SysFreeString(wide);
    m->lpVtbl->Release(m);
    q->lpVtbl->Release(q);
}

/* What a refused option must give: E_INVALIDARG, and the reason. */
static int Refused(HRESULT hr, ITessalineOptions* o, const char* says) {
    if (hr != E_INVALIDARG) fprintf(stderr, "  gave 0x%08X, not E_INVALIDARG\n", (unsigned)hr);
    return hr == E_INVALIDARG && RefusalSays(o, says);
}

/* The delivery targets and the expired ids: a name or command that cannot be one is refused with
 * the reason and sets no target, one target is taken, and a second one of any kind is refused,
 * naming the first; the expired ids are checked as the known ones are, and replaced between
 * calls (not while FlgBusy is true). */
static void TestDeliveryOptions(void) {
    current = "delivery options";
    TessalineQorvane* q = NewControl();
    ITessalineOptions* o = NULL;
    ITessalineMessages* m = NULL;
    CHECK_HR(q->lpVtbl->QueryInterface(q, TessalineIidOptions(), (void**)&o), S_OK);
    CHECK_HR(q->lpVtbl->QueryInterface(q, TessalineIidMessages(), (void**)&m), S_OK);
    const ITessalineOptionsVtbl* t = o->lpVtbl;
    OLECHAR euro[] = {0x20AC};
    BSTR wide = lib.SysAllocStringLen(euro, 1), empty = Str(""), nul = StrOf("in\0box", 6);
    BSTR folder = Str("/tmp/tessaline-never-made/Maildir"), file = Str("/tmp/tessaline-never-made/mbox");
    BSTR sh = Str("/bin/sh"), script = Str("cat >/dev/null"), dashC = Str("-c");

    CHECK(Refused(t->SetMaildirDelivery(o, wide), o, "the Maildir folder's name is not 8-bit text"));
    CHECK(Refused(t->SetMaildirDelivery(o, empty), o, "the Maildir folder's name is empty"));
    CHECK(Refused(t->SetMboxDelivery(o, nul, 0), o, "the mbox file's name holds a NUL"));
    CHECK(Refused(t->SetMdaDelivery(o, 0, NULL, 0), o, "the delivery command is empty"));
    CHECK_HR(t->SetMdaDelivery(o, 2, NULL, 0), E_POINTER);
    BSTR noProgram[] = {empty, dashC}, wideArgument[] = {sh, wide}, nulArgument[] = {sh, dashC, nul};
    CHECK(Refused(t->SetMdaDelivery(o, 2, noProgram, 0), o, "names no program"));
    CHECK(Refused(t->SetMdaDelivery(o, 2, wideArgument, 0), o, "argument 1 of the delivery command is not 8-bit"));
    CHECK(Refused(t->SetMdaDelivery(o, 3, nulArgument, 0), o, "argument 2 of the delivery command holds a NUL"));

    /* None of those counted as a target: the first good one is taken, and every later one refused. */
    CHECK_HR(t->SetMboxDelivery(o, file, 5000), S_OK);
    CHECK(RefusalSays(o, ""));
    BSTR command[] = {sh, dashC, script};
    CHECK(Refused(t->SetMdaDelivery(o, 3, command, 1000), o,
                  "the delivery command \"/bin/sh -c cat >/dev/null\" was not taken: the control delivers to the "
                  "mbox file \"/tmp/tessaline-never-made/mbox\" already, and to one target only"));
    CHECK(Refused(t->SetMaildirDelivery(o, folder), o, "the Maildir folder \"/tmp/tessaline-never-made/Maildir\" was not taken"));
    CHECK(Refused(t->SetMboxDelivery(o, file, 0), o, "delivers to the mbox file"));

    BSTR spaced = Str("a b"), good = Str("UID-7"), list = Str("u1 u2\r\nu3"), bad = Str("u1 \x7f");
    CHECK(Refused(t->AddExpiredUid(o, empty), o, "empty unique id"));
    CHECK(Refused(t->AddExpiredUid(o, spaced), o, "other than printable ASCII"));
    CHECK(Refused(t->AddExpiredUid(o, wide), o, "not 8-bit text"));
    CHECK_HR(t->AddExpiredUid(o, good), S_OK);
    CHECK_HR(t->ClearExpiredUids(o), S_OK);

    CHECK_HR(m->lpVtbl->SetExpiredUids(m, list), S_OK);
    CHECK_HR(m->lpVtbl->SetExpiredUids(m, NULL), S_OK);
    CHECK_HR(m->lpVtbl->SetExpiredUids(m, bad), E_INVALIDARG);
    CHECK(MessagesFailureSays(m, "other than printable ASCII"));
    CHECK_HR(m->lpVtbl->SetExpiredUids(m, wide), E_INVALIDARG);
    CHECK(MessagesFailureSays(m, "not 8-bit text"));

    /* The size limit takes any size (0: none again), and the headers' switch either way. */
    CHECK_HR(t->SetMaxMessageSize(o, UINT64_MAX), S_OK);
    CHECK_HR(t->SetMaxMessageSize(o, 0), S_OK);
    CHECK_HR(t->SetHeadersOfLarge(o, VARIANT_TRUE), S_OK);
    CHECK(RefusalSays(o, ""));

    int16_t n = 1;
    CHECK_HR(q->lpVtbl->SetMessNum(q, &n), S_OK);
    CHECK_HR(t->SetMaxMessageSize(o, 1000), E_UNEXPECTED);
    CHECK_HR(t->SetHeadersOfLarge(o, VARIANT_FALSE), E_UNEXPECTED);
    CHECK_HR(t->SetMaildirDelivery(o, folder), E_UNEXPECTED);
    CHECK_HR(t->AddExpiredUid(o, good), E_UNEXPECTED);
    CHECK_HR(t->ClearExpiredUids(o), E_UNEXPECTED);
    CHECK_HR(m->lpVtbl->SetExpiredUids(m, list), S_OK); /* between calls, unlike the options */
    CHECK_HR(q->lpVtbl->put_FlgBusy(q, VARIANT_TRUE), S_OK);
    CHECK_HR(m->lpVtbl->SetExpiredUids(m, list), TESSALINE_E_BUSY);
    CHECK(MessagesFailureSays(m, "while FlgBusy is true"));

    BSTR strings[] = {wide, empty, nul, folder, file, sh, script, dashC, spaced, good, list, bad};
    for (size_t i = 0; i < sizeof strings / sizeof strings[0]; ++i) lib.SysFreeString(strings[i]);
    m->lpVtbl->Release(m);
    o->lpVtbl->Release(o);
    q->lpVtbl->Release(q);
}

/* A POP3 server on loopback that serves a fixed mailbox to one connection, on a thread of its
 * own: USER, PASS, STAT, UIDL, LIST, TOP and RETR (the whole message either way, but the header
 * alone for TOP n 0), DELE and QUIT. It notes the messages it sent and those it was asked to
 * delete. Every wait is bounded (10 s). */
typedef struct Pop3Mailbox {
    int listener;
    unsigned port;
    int count;
    const char* const* messages; /* message 1 first: header, empty line, body, CR LF lines */
    const char* const* uids;
    char deleted[64];            /* "1 2 ": the numbers of the DELE commands taken */
    int quit;
    const uint64_t* sizes;       /* what LIST says of each message; null: its length */
    int refusesList;             /* LIST answered -ERR */
    char fetched[64];            /* "1 2:0 ": the messages sent, ":0" where the header alone */
} Pop3Mailbox;

static int Pop3Listen(Pop3Mailbox* box) {
    box->listener = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (box->listener < 0 || bind(box->listener, (struct sockaddr*)&address, sizeof address) != 0 ||
        listen(box->listener, 1) != 0 || getsockname(box->listener, (struct sockaddr*)&address, &length) != 0)
        return 0;
    box->port = ntohs(address.sin_port);
    return 1;
}

static int SendAll(int fd, const char* text, size_t n) {
    while (n) {
        ssize_t sent = send(fd, text, n, MSG_NOSIGNAL);
        if (sent <= 0) return 0;
        text += sent;
        n -= (size_t)sent;
    }
    return 1;
}

static int SendText(int fd, const char* text) { return SendAll(fd, text, strlen(text)); }

static void* ServePop3(void* arg) {
    Pop3Mailbox* box = arg;
    struct pollfd ready = {box->listener, POLLIN, 0};
    if (poll(&ready, 1, 10000) != 1) return NULL;
    int fd = accept(box->listener, NULL, NULL);
    if (fd < 0) return NULL;
    char line[512], reply[256];
    size_t have = 0;
    int open = SendText(fd, "+OK ready\r\n");
    while (open) {
        char* end = memchr(line, '\n', have);
        if (!end) {
            struct pollfd readable = {fd, POLLIN, 0};
            ssize_t got = have < sizeof line && poll(&readable, 1, 10000) == 1 ? recv(fd, line + have, sizeof line - have, 0) : 0;
            if (got <= 0) break;
            have += (size_t)got;
            continue;
        }
        *end = 0;
        if (end > line && end[-1] == '\r') end[-1] = 0;
        int n = 0, lines = -1;
        if (strncmp(line, "USER ", 5) == 0 || strncmp(line, "PASS ", 5) == 0) {
            open = SendText(fd, "+OK\r\n");
        } else if (strncmp(line, "STAT", 4) == 0) {
            size_t octets = 0;
            for (int i = 0; i < box->count; ++i) octets += strlen(box->messages[i]);
            snprintf(reply, sizeof reply, "+OK %d %zu\r\n", box->count, octets);
            open = SendText(fd, reply);
        } else if (strcmp(line, "UIDL") == 0) {
            open = SendText(fd, "+OK\r\n");
            for (int i = 0; i < box->count && open; ++i) {
                snprintf(reply, sizeof reply, "%d %s\r\n", i + 1, box->uids[i]);
                open = SendText(fd, reply);
            }
            open = open && SendText(fd, ".\r\n");
        } else if (strcmp(line, "LIST") == 0 && !box->refusesList) {
            open = SendText(fd, "+OK\r\n");
            for (int i = 0; i < box->count && open; ++i) {
                snprintf(reply, sizeof reply, "%d %llu\r\n", i + 1,
                         (unsigned long long)(box->sizes ? box->sizes[i] : strlen(box->messages[i])));
                open = SendText(fd, reply);
            }
            open = open && SendText(fd, ".\r\n");
        } else if ((sscanf(line, "TOP %d %d", &n, &lines) >= 1 || sscanf(line, "RETR %d", &n) == 1) && n >= 1 &&
                   n <= box->count) {
            const char* message = box->messages[n - 1];
            const char* body = strstr(message, "\r\n\r\n");
            size_t length = lines == 0 && body ? (size_t)(body + 4 - message) : strlen(message);
            snprintf(box->fetched + strlen(box->fetched), sizeof box->fetched - strlen(box->fetched),
                     lines == 0 ? "%d:0 " : "%d ", n);
            open = SendText(fd, "+OK\r\n") && SendAll(fd, message, length) && SendText(fd, ".\r\n");
        } else if (sscanf(line, "DELE %d", &n) == 1 && n >= 1 && n <= box->count) {
            snprintf(box->deleted + strlen(box->deleted), sizeof box->deleted - strlen(box->deleted), "%d ", n);
            open = SendText(fd, "+OK\r\n");
        } else if (strcmp(line, "QUIT") == 0) {
            box->quit = 1;
            SendText(fd, "+OK bye\r\n");
            break;
        } else {
            open = SendText(fd, "-ERR no\r\n");
        }
        size_t used = (size_t)(end - line) + 1;
        memmove(line, line + used, have - used);
        have -= used;
    }
    close(fd);
    return NULL;
}

/* A whole retrieval with a delivery agent, expired ids and FlgDelete: message 1 has an expired
 * id, so it is deleted unread; 2 is delivered (the agent exits 0) and deleted; 3 filled TOP's 500
 * lines, so it is neither delivered nor deleted; the agent refuses 4 (exit 75), which stays. The
 * outcome's accessors give each of those, and refuse an index beyond each list. */
static void TestDeliveryOutcomes(void) {
    current = "delivery outcomes";
    static char cut[600 * 6 + 64];
    strcpy(cut, "Subject: long\r\n\r\n");
    for (int i = 0; i < 500; ++i) strcat(cut, "line\r\n");
    const char* messages[] = {"Subject: old\r\n\r\nSeen before\r\n", "Subject: kept\r\n\r\nDeliverable\r\n", cut,
                              "Subject: refused\r\n\r\nHold on\r\n"};
    const char* uids[] = {"uid-a", "uid-b", "uid-c", "uid-d"};
    Pop3Mailbox box = {-1, 0, 4, messages, uids, "", 0, NULL, 0, ""};
    CHECK(Pop3Listen(&box));
    pthread_t server;
    CHECK(pthread_create(&server, NULL, ServePop3, &box) == 0);

    TessalineQorvane* q = NewControl();
    ITessalineOptions* o = NULL;
    ITessalineOutcomes* out = NULL;
    ITessalineMessages* m = NULL;
    CHECK_HR(q->lpVtbl->QueryInterface(q, TessalineIidOptions(), (void**)&o), S_OK);
    CHECK_HR(q->lpVtbl->QueryInterface(q, TessalineIidOutcomes(), (void**)&out), S_OK);
    CHECK_HR(q->lpVtbl->QueryInterface(q, TessalineIidMessages(), (void**)&m), S_OK);
    /* One argument with blanks: no shell splits the command. */
    BSTR command[] = {Str("/bin/sh"), Str("-c"), Str("grep -q Deliverable || exit 75")};
    CHECK_HR(o->lpVtbl->SetMdaDelivery(o, 3, command, 10000), S_OK);
    CHECK_HR(o->lpVtbl->ClearKnownUids(o), S_OK);
    BSTR expired = Str("uid-a uid-z");
    CHECK_HR(m->lpVtbl->SetExpiredUids(m, expired), S_OK);
    char text[128];
    snprintf(text, sizeof text, "mail.example.test:110=127.0.0.1:%u", box.port);
    BSTR route = Str(text), address = Str("alice@example.test"), password = Str("secret");
    /* Options after the ids and the target: the control made anew for them keeps both. */
    CHECK_HR(o->lpVtbl->AddRoute(o, route), S_OK);
    CHECK_HR(o->lpVtbl->SetTimeout(o, 10000), S_OK);
    q->lpVtbl->put_LocalEmailAddress(q, address);
    q->lpVtbl->put_LocalPassword(q, password);
    q->lpVtbl->put_FlgDelete(q, VARIANT_TRUE);
    CHECK_HR(q->lpVtbl->GetMail(q), S_OK);
    CHECK(pthread_join(server, NULL) == 0);
    close(box.listener);
    CHECK(box.quit && strcmp(box.deleted, "1 2 ") == 0);
    if (strcmp(box.deleted, "1 2 ") != 0) fprintf(stderr, "  the server deleted \"%s\"\n", box.deleted);

    const ITessalineOutcomesVtbl* t = out->lpVtbl;
    int32_t state = -1, downloaded = -1, number = -1;
    uint32_t count = 0;
    BSTR uid = NULL, detail = NULL, reason = NULL;
    VARIANT_BOOL delivered = 7, mayBeCut = 7;
    CHECK_HR(t->GetRetrievalOutcome(out, &state, NULL, NULL, &downloaded), S_OK);
    CHECK(state == TESSALINE_RETRIEVAL_DONE && downloaded == 3);
    CHECK_HR(t->GetRetrievalRowCount(out, &count), S_OK);
    CHECK(count == 3);

    struct {
        int32_t message;
        const char* uid;
        VARIANT_BOOL delivered, mayBeCut;
        const char* detail;
    } rows[] = {
        {2, "uid-b", VARIANT_TRUE, VARIANT_FALSE, "the delivery command \"/bin/sh -c grep -q Deliverable || exit 75\""},
        {3, "uid-c", VARIANT_FALSE, VARIANT_TRUE, "its body filled the 500 lines of TOP"},
        {4, "uid-d", VARIANT_FALSE, VARIANT_FALSE, "failed with exit status 75 (a temporary failure: try later)"},
    };
    CHECK_HR(t->GetRetrievalDeliveryCount(out, &count), S_OK);
    CHECK(count == 3);
    for (uint32_t i = 0; i < 3; ++i) {
        CHECK_HR(t->GetRetrievalDelivery(out, i, &number, &uid, &delivered, &detail), S_OK);
        CHECK(number == rows[i].message && StrIs(uid, rows[i].uid) && delivered == rows[i].delivered);
        CHECK(Contains(detail, rows[i].detail));
        lib.SysFreeString(uid), lib.SysFreeString(detail);
        CHECK_HR(t->GetRetrievalRowMayBeCut(out, i, &mayBeCut), S_OK);
        CHECK(mayBeCut == rows[i].mayBeCut);
    }
    CHECK_HR(t->GetRetrievalDelivery(out, 0, NULL, NULL, NULL, NULL), S_OK);
    uid = detail = expired; /* not freed by the call: a bad index sets them to null */
    CHECK_HR(t->GetRetrievalDelivery(out, 3, &number, &uid, &delivered, &detail), DISP_E_BADINDEX);
    CHECK(uid == NULL && detail == NULL);
    CHECK_HR(t->GetRetrievalRowMayBeCut(out, 3, &mayBeCut), DISP_E_BADINDEX);
    CHECK_HR(t->GetRetrievalRowMayBeCut(out, 0, NULL), E_POINTER);
    CHECK_HR(t->GetRetrievalDeliveryCount(out, NULL), E_POINTER);

    CHECK_HR(t->GetRetrievalExpiredCount(out, &count), S_OK);
    CHECK(count == 1);
    CHECK_HR(t->GetRetrievalExpired(out, 0, &number, &uid), S_OK);
    CHECK(number == 1 && StrIs(uid, "uid-a"));
    lib.SysFreeString(uid);
    uid = expired;
    CHECK_HR(t->GetRetrievalExpired(out, 1, &number, &uid), DISP_E_BADINDEX);
    CHECK(uid == NULL);
    CHECK_HR(t->GetRetrievalExpiredCount(out, NULL), E_POINTER);
    CHECK_HR(t->GetRetrievalSkippedCount(out, &count), S_OK);
    CHECK(count == 0);

    /* What the server deleted, and what it kept and why. */
    int32_t deleted[2] = {0, 0}, kept[2] = {0, 0};
    CHECK_HR(t->GetRetrievalCount(out, TESSALINE_LIST_DELETED, &count), S_OK);
    CHECK(count == 2);
    for (uint32_t i = 0; i < 2; ++i) CHECK_HR(t->GetRetrievalEntry(out, TESSALINE_LIST_DELETED, i, &deleted[i], NULL), S_OK);
    CHECK(deleted[0] == 1 && deleted[1] == 2);
    CHECK_HR(t->GetRetrievalCount(out, TESSALINE_LIST_KEPT, &count), S_OK);
    CHECK(count == 2);
    for (uint32_t i = 0; i < 2; ++i) {
        CHECK_HR(t->GetRetrievalEntry(out, TESSALINE_LIST_KEPT, i, &kept[i], &reason), S_OK);
        CHECK(Contains(reason, i == 0 ? "may have been cut" : "exit status 75"));
        lib.SysFreeString(reason);
    }
    CHECK(kept[0] == 3 && kept[1] == 4);

    BSTR strings[] = {command[0], command[1], command[2], expired, route, address, password};
    for (size_t i = 0; i < sizeof strings / sizeof strings[0]; ++i) lib.SysFreeString(strings[i]);
    m->lpVtbl->Release(m);
    out->lpVtbl->Release(out);
    o->lpVtbl->Release(o);
    q->lpVtbl->Release(q);
}

/* The size limit, over a whole retrieval with FlgDelete: LIST says message 2 has 5,000,000,000
 * bytes (beyond 32 bits), over a limit of 2^32 + 10 (which, cut to 32 bits, would be 10 and hold
 * every message back). Message 2 is left on the server and named with its size; with the headers
 * of large messages it is a row fetched by TOP 2 0, still not deleted; a server that refuses LIST
 * gets every message fetched and deleted, and the outcome says why no sizes came. */
static void TestSizeLimitOutcomes(void) {
    const char* messages[] = {"Subject: small\r\n\r\nfits\r\n", "Subject: big\r\n\r\nover the limit\r\n",
                              "Subject: also small\r\n\r\nfits too\r\n"};
    const char* uids[] = {"uid-1", "uid-2", "uid-3"};
    const uint64_t sizes[] = {24, 5000000000u, 33};
    struct {
        const char* name;
        VARIANT_BOOL headersOfLarge;
        int refusesList;
        const char* fetched;  /* by the server's notes */
        const char* deleted;
        int32_t rows[3];      /* the server's number of each row, 0 after the last */
        uint32_t large;       /* message 2 among the too large ones, or none */
        const char* unavailable;
    } cases[] = {
        {"size limit: large message left alone", VARIANT_FALSE, 0, "1 3 ", "1 3 ", {1, 3, 0}, 1, ""},
        {"size limit: header of the large message", VARIANT_TRUE, 0, "1 2:0 3 ", "1 3 ", {1, 2, 3}, 1, ""},
        {"size limit: LIST refused", VARIANT_TRUE, 1, "1 2 3 ", "1 2 3 ", {1, 2, 3}, 0, "the server refused LIST: -ERR no"},
    };
    for (size_t c = 0; c < sizeof cases / sizeof cases[0]; ++c) {
        current = cases[c].name;
        Pop3Mailbox box = {-1, 0, 3, messages, uids, "", 0, sizes, cases[c].refusesList, ""};
        CHECK(Pop3Listen(&box));
        pthread_t server;
        CHECK(pthread_create(&server, NULL, ServePop3, &box) == 0);

        TessalineQorvane* q = NewControl();
        ITessalineOptions* o = NULL;
        ITessalineOutcomes* out = NULL;
        CHECK_HR(q->lpVtbl->QueryInterface(q, TessalineIidOptions(), (void**)&o), S_OK);
        CHECK_HR(q->lpVtbl->QueryInterface(q, TessalineIidOutcomes(), (void**)&out), S_OK);
        char text[128];
        snprintf(text, sizeof text, "mail.example.test:110=127.0.0.1:%u", box.port);
        BSTR route = Str(text), address = Str("alice@example.test"), password = Str("secret");
        CHECK_HR(o->lpVtbl->SetMaxMessageSize(o, 4294967306u), S_OK);
        CHECK_HR(o->lpVtbl->SetHeadersOfLarge(o, cases[c].headersOfLarge), S_OK);
        CHECK_HR(o->lpVtbl->ClearKnownUids(o), S_OK);
        CHECK_HR(o->lpVtbl->AddRoute(o, route), S_OK);
        CHECK_HR(o->lpVtbl->SetTimeout(o, 10000), S_OK);
        q->lpVtbl->put_LocalEmailAddress(q, address);
        q->lpVtbl->put_LocalPassword(q, password);
        q->lpVtbl->put_FlgDelete(q, VARIANT_TRUE);
        CHECK_HR(q->lpVtbl->GetMail(q), S_OK);
        CHECK(pthread_join(server, NULL) == 0);
        close(box.listener);
        CHECK(box.quit && strcmp(box.fetched, cases[c].fetched) == 0 && strcmp(box.deleted, cases[c].deleted) == 0);
        if (strcmp(box.fetched, cases[c].fetched) != 0 || strcmp(box.deleted, cases[c].deleted) != 0)
            fprintf(stderr, "  the server sent \"%s\" and deleted \"%s\"\n", box.fetched, box.deleted);

        const ITessalineOutcomesVtbl* t = out->lpVtbl;
        int32_t state = -1, number = -1;
        uint32_t count = 9, rows = 0;
        uint64_t size = 0;
        BSTR uid = NULL, reason = NULL;
        CHECK_HR(t->GetRetrievalOutcome(out, &state, NULL, NULL, NULL), S_OK);
        CHECK(state == TESSALINE_RETRIEVAL_DONE);
        while (rows < 3 && cases[c].rows[rows]) ++rows;
        CHECK_HR(t->GetRetrievalRowCount(out, &count), S_OK);
        CHECK(count == rows);
        for (uint32_t i = 0; i < rows && i < count; ++i) {
            CHECK_HR(t->GetRetrievalRow(out, i, &number, NULL), S_OK);
            CHECK(number == cases[c].rows[i]);
        }
        CHECK_HR(t->GetRetrievalTooLargeCount(out, &count), S_OK);
        CHECK(count == cases[c].large);
        if (cases[c].large) {
            CHECK_HR(t->GetRetrievalTooLarge(out, 0, &number, &uid, &size), S_OK);
            CHECK(number == 2 && StrIs(uid, "uid-2") && size == 5000000000u);
            lib.SysFreeString(uid);
            CHECK_HR(t->GetRetrievalTooLarge(out, 0, NULL, NULL, NULL), S_OK);
        }
        uid = address; /* not freed by the call: a bad index sets it to null */
        CHECK_HR(t->GetRetrievalTooLarge(out, cases[c].large, &number, &uid, &size), DISP_E_BADINDEX);
        CHECK(uid == NULL);
        CHECK_HR(t->GetRetrievalTooLargeCount(out, NULL), E_POINTER);
        CHECK_HR(t->GetSizesUnavailable(out, &reason), S_OK);
        CHECK(cases[c].unavailable[0] ? Contains(reason, cases[c].unavailable) : StrIs(reason, ""));
        lib.SysFreeString(reason);
        CHECK_HR(t->GetSizesUnavailable(out, NULL), E_POINTER);

        BSTR strings[] = {route, address, password};
        for (size_t i = 0; i < sizeof strings / sizeof strings[0]; ++i) lib.SysFreeString(strings[i]);
        out->lpVtbl->Release(out);
        o->lpVtbl->Release(o);
        q->lpVtbl->Release(q);
    }
}

static void TestTwoControls(void) {
    current = "two controls";
    TessalineQorvane *a = NewControl(), *b = NewControl();
    BSTR one = Str("one"), out = NULL;
    a->lpVtbl->put_recSubject(a, one);
    a->lpVtbl->put_recNumMess(a, 4);
    int16_t n = 9;
    /* Values were set on the first control only. Reading the defaults from the second shows that
       the module keeps this state in each object and not in a global. */
    CHECK_HR(b->lpVtbl->get_recSubject(b, &out), S_OK);
    CHECK(StrIs(out, ""));
    CHECK_HR(b->lpVtbl->get_recNumMess(b, &n), S_OK);
    CHECK(n == 0);
    lib.SysFreeString(out);
    lib.SysFreeString(one);
    a->lpVtbl->Release(a);
    b->lpVtbl->Release(b);
}

/* ---- registration ---- */

static char* ReadAll(const char* path) {
    FILE* f = fopen(path, "r");
    if (!f) return NULL;
    /* The text is static and is overwritten by the next call, so it must be compared before
       another file is read. At most 8191 bytes are read, which leaves room for the terminator. */
    static char text[8192];
    size_t n = fread(text, 1, sizeof text - 1, f);
    text[n] = 0;
    fclose(f);
    return text;
}

static void WriteAll(const char* path, const char* text) {
    FILE* f = fopen(path, "w");
    /* A file that cannot be opened is passed over here. The comparison after the next module call
       then fails, so the problem is still noticed. */
    if (f) {
        fputs(text, f);
        fclose(f);
    }
}

static void TestRegistration(void) {
    current = "registration";
    /* mkdtemp writes the chosen name over the X characters, so root has to be an array and not a
       pointer to a literal. */
    char root[] = "/tmp/tessaline-registry-XXXXXX", folder[512], file[1024], expected[8192], resolved[4096];
    CHECK(mkdtemp(root) != NULL);
    snprintf(folder, sizeof folder, "%s/data/tessaline", root);
    snprintf(file, sizeof file, "%s/registry", folder);
    const char* other = "{00000000-1111-2222-3333-444444444444}\tOther.Thing\t/opt/other.so\n";
    /* The registry holds the module's resolved path. A relative argument or a link on the command
       line would not match it as text, so the expected line is built from the resolved path as
       well. */
    CHECK(realpath(modulePath, resolved) != NULL);
    /* A line is the class id, the ProgID and the path, separated by tabs. The other class keeps
       its place at the front, and the module's own line is added at the end. */
    snprintf(expected, sizeof expected, "%s%s\tTessaline.Qorvane\t%s\n", other, TESSALINE_CLSID_QORVANE_TEXT, resolved);

    char data[128];
    snprintf(data, sizeof data, "%s/data", root);
    /* This must come before the first registration call. The module finds the registry through
       this variable, and without it the test would change the data folder of the user who runs it. */
    setenv("XDG_DATA_HOME", data, 1);
    CHECK_HR(lib.DllUnregisterServer(), S_OK); /* nothing registered yet: nothing to do */
    /* Unregistering must not create an empty registry as a side effect. */
    CHECK(access(file, F_OK) != 0);
    mkdir(data, 0700);
    mkdir(folder, 0700);
    WriteAll(file, other);
    CHECK_HR(lib.DllRegisterServer(), S_OK);
    CHECK_HR(lib.DllRegisterServer(), S_OK); /* twice: still one line */
    const char* text = ReadAll(file);
    CHECK(text && strcmp(text, expected) == 0);
    CHECK_HR(lib.DllUnregisterServer(), S_OK);
    text = ReadAll(file);
    CHECK(text && strcmp(text, other) == 0);

    /* Our ProgID left under another class id goes when the class registers or unregisters; a line
     * of another class that is not UTF-8 stays byte for byte. */
    current = "registration over a stale line";
    char stale[8192], kept[512];
    /* The byte E9 on its own is not valid UTF-8. A module that decoded and rewrote the file would
       change or reject this line, so the comparisons below check it byte for byte. */
    snprintf(kept, sizeof kept, "%s{00000000-5555-6666-7777-888888888888}\tCaf\xE9.Thing\t/opt/caf\xE9.so\n", other);
    /* The stale line comes first and carries the same ProgID under another class id. Registering
       has to drop it, keep both foreign lines in their order and add the right one at the end;
       unregistering drops it and adds nothing. */
    snprintf(stale, sizeof stale, "{11111111-2222-3333-4444-555555555555}\tTessaline.Qorvane\t/gone/libold.so\n%s", kept);
    snprintf(expected, sizeof expected, "%s%s\tTessaline.Qorvane\t%s\n", kept, TESSALINE_CLSID_QORVANE_TEXT, resolved);
    WriteAll(file, stale);
    CHECK_HR(lib.DllRegisterServer(), S_OK);
    text = ReadAll(file);
    CHECK(text && strcmp(text, expected) == 0);
    WriteAll(file, stale);
    CHECK_HR(lib.DllUnregisterServer(), S_OK);
    text = ReadAll(file);
    CHECK(text && strcmp(text, kept) == 0);
    current = "registration";

    /* Without XDG_DATA_HOME, or with a relative one: under HOME. */
    char home[128], homeFile[512];
    snprintf(home, sizeof home, "%s/home", root);
    snprintf(homeFile, sizeof homeFile, "%s/.local/share/tessaline/registry", home);
    setenv("HOME", home, 1);
    setenv("XDG_DATA_HOME", "relative/path", 1);
    /* No folder under this HOME has been made, so registration has to create the whole path
       itself. */
    CHECK_HR(lib.DllRegisterServer(), S_OK);
    text = ReadAll(homeFile);
    CHECK(text && strstr(text, "\tTessaline.Qorvane\t") != NULL);

    /* A registry that cannot be replaced: refused, and nothing left behind. */
    char blocked[128], blockedFile[512];
    snprintf(blocked, sizeof blocked, "%s/blocked", root);
    snprintf(blockedFile, sizeof blockedFile, "%s/tessaline/registry", blocked);
    mkdir(blocked, 0700);
    snprintf(folder, sizeof folder, "%s/tessaline", blocked);
    mkdir(folder, 0700);
    mkdir(blockedFile, 0700); /* a folder where the file should be */
    setenv("XDG_DATA_HOME", blocked, 1);
    /* The new registry cannot take the place of a folder, so the call has to report the failure
       with this code. */
    CHECK_HR(lib.DllRegisterServer(), SELFREG_E_CLASS);
    char command[1024];
    /* ls sorts its names and tr turns the line ends into blanks, hence the blank at the end of the
       expected text. The lock file may stay, but a temporary file left from the failed replacement
       would add a name and fail the test. */
    snprintf(command, sizeof command, "test \"$(ls %s | tr '\\n' ' ')\" = \"registry registry.lock \"", folder);
    if (system(command) != 0) {
        fprintf(stderr, "%s:%d: in %s: %s holds more than the registry and its lock:\n", __FILE__, __LINE__, current,
                folder);
        snprintf(command, sizeof command, "ls -la %s >&2", folder);
        if (system(command) != 0) fprintf(stderr, "  (and ls failed)\n");
        /* Counted by hand, because CHECK would print only the source text of the condition. This
           branch lists the folder's contents instead, which shows what was left behind. */
        ++failures;
    }
    snprintf(command, sizeof command, "rm -rf '%s'", root);
    CHECK(system(command) == 0);
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: automation_c_test MODULE\n");
        return 2;
    }
    modulePath = argv[1];
    if (!Load(modulePath)) return 1;
    CHECK_HR(lib.DllCanUnloadNow(), S_OK);
    TestStringsAndVariants();
    TestFactory();
    TestQueryInterface();
    TestDefaults();
    TestSlotsMatchDispatchIds();
    TestGetIDsOfNames();
    TestInvokeRefusals();
    TestCoercion();
    TestEightBitText();
    TestErrors();
    TestWrongThread();
    TestWrongThreadWithTheCreatorsId();
    TestReleaseOnAnotherThread();
    TestConnectionPoint();
    TestOptions();
    TestProviderOptions();
    TestMessageAndLoginOptions();
    TestOAuth2TokenPerCall();
    TestOutcomes();
    TestMessages();
    TestDeliveryOptions();
    TestDeliveryOutcomes();
    TestSizeLimitOutcomes();
    TestTwoControls();
    TestRegistration();

    current = "unloading";
    CHECK_HR(lib.TessalineProcessPendingEvents(0), S_OK);
    CHECK_HR(lib.DllCanUnloadNow(), S_OK);
    CHECK(dlclose(lib.handle) == 0);
    if (failures) fprintf(stderr, "%d checks failed\n", failures);
    else printf("all checks passed\n");
    return failures ? 1 : 0;
}
