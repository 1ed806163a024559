/* A C host of Tessaline's automation module. It registers the module, finds the control by its
 * ProgID in the per-user registry file, creates it through the module's class factory, sends a
 * message and lists the mailbox, all by dispatch id through IDispatch::Invoke, then frees
 * everything and unloads the module. It knows the module only through dlopen and the header.
 *
 *   automation_host MODULE --from ADDRESS --to ADDRESS [--subject TEXT] [--text TEXT]
 *                   [--route HOST:PORT=HOST2:PORT2]... [--timeout SECONDS] [--delete]
 *
 * The password comes from the environment variable TESSALINE_PASSWORD. The output is one line
 * per message found: its number, Date, From and Subject, separated by tabs. */
#define _POSIX_C_SOURCE 200809L

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <tessaline/automation.h>

/* The loaded module and the functions Open finds in it. They point into the library, so none may
   be called after dlclose on handle. */
typedef struct Module {
    void* handle;
    TessalineDllGetClassObjectFn getClassObject;
    TessalineDllCanUnloadNowFn canUnloadNow;
    TessalineSysAllocStringLenFn allocString;
    TessalineSysFreeStringFn freeString;
    TessalineSysStringLenFn stringLength;
    TessalineVariantInitFn variantInit;
    TessalineVariantClearFn variantClear;
    TessalineProcessPendingEventsFn processPendingEvents;
} Module;

/* Looks a function up; the POSIX way to turn dlsym's pointer into a function pointer. */
static int Find(void* handle, const char* name, void* fn) {
    *(void**)fn = dlsym(handle, name);
    if (*(void**)fn == NULL) fprintf(stderr, "automation_host: the module has no %s: %s\n", name, dlerror());
    return *(void**)fn != NULL;
}

static int Open(const char* path, Module* m) {
    memset(m, 0, sizeof *m);
    /* RTLD_NOW binds the module's undefined symbols here, so a missing dependency fails at this
       call and not in the middle of a later one. */
    m->handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!m->handle) {
        fprintf(stderr, "automation_host: cannot open %s: %s\n", path, dlerror());
        return 0;
    }
    /* The chain stops at the first function that is missing, so Find reports just that one. */
    return Find(m->handle, "DllGetClassObject", &m->getClassObject) &&
           Find(m->handle, "DllCanUnloadNow", &m->canUnloadNow) &&
           Find(m->handle, "SysAllocStringLen", &m->allocString) &&
           Find(m->handle, "SysFreeString", &m->freeString) && Find(m->handle, "SysStringLen", &m->stringLength) &&
           Find(m->handle, "VariantInit", &m->variantInit) && Find(m->handle, "VariantClear", &m->variantClear) &&
           Find(m->handle, "TessalineProcessPendingEvents", &m->processPendingEvents);
}

/* Registration, with the module opened just for it. */
static int Register(const char* path) {
    TessalineDllRegisterServerFn registerServer;
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        fprintf(stderr, "automation_host: cannot open %s: %s\n", path, dlerror());
        return 0;
    }
    /* E_FAIL stands in when the function is missing, so the failure message below follows Find's
       own. hr is a plain number and stays valid after dlclose. */
    HRESULT hr = Find(handle, "DllRegisterServer", &registerServer) ? registerServer() : E_FAIL;
    dlclose(handle);
    if (hr != S_OK) fprintf(stderr, "automation_host: DllRegisterServer of %s failed: 0x%08X\n", path, (unsigned)hr);
    return hr == S_OK;
}

/* The registry file's line for a ProgID: the class id and the module's path. */
static int LookUp(const char* progId, GUID* clsid, char* path, size_t pathSize) {
    char file[4096], line[8192];
    const char* data = getenv("XDG_DATA_HOME");
    const char* home = getenv("HOME");
    /* A relative or empty XDG_DATA_HOME is passed over, and HOME is tried instead. */
    if (data && data[0] == '/')
        snprintf(file, sizeof file, "%s/tessaline/registry", data);
    else if (home && home[0] == '/')
        snprintf(file, sizeof file, "%s/.local/share/tessaline/registry", home);
    else {
        fprintf(stderr, "automation_host: neither XDG_DATA_HOME nor HOME is an absolute path\n");
        return 0;
    }
    FILE* in = fopen(file, "r");
    if (!in) {
        fprintf(stderr, "automation_host: cannot read the registry file %s\n", file);
        return 0;
    }
    int found = 0;
    /* Stops at the first line that matches and parses; a line with a missing field, another name
       or an unreadable class id is skipped. */
    while (!found && fgets(line, sizeof line, in)) {
        char* id = strtok(line, "\t");
        char* name = strtok(NULL, "\t");
        /* Splitting at the line's end and not at a tab lets the path itself contain tabs. */
        char* where = strtok(NULL, "\n");
        unsigned d1, d2, d3, b[8];
        if (!id || !name || !where || strcmp(name, progId) != 0) continue;
        /* All eleven numbers must be read. {12345678-9ABC-DEF0-0123-456789ABCDEF} gives Data1
           0x12345678, Data2 0x9ABC, Data3 0xDEF0 and the Data4 bytes 01 23 45 67 89 AB CD EF.
           sscanf's %x needs unsigned int targets, hence the temporaries that are narrowed
           afterwards. */
        if (sscanf(id, "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &d1, &d2, &d3, &b[0], &b[1], &b[2], &b[3], &b[4], &b[5],
                   &b[6], &b[7]) != 11)
            continue;
        clsid->Data1 = d1;
        clsid->Data2 = (uint16_t)d2;
        clsid->Data3 = (uint16_t)d3;
        for (int i = 0; i < 8; ++i) clsid->Data4[i] = (uint8_t)b[i];
        /* Copied out because where points into line, which is gone once this function returns. */
        snprintf(path, pathSize, "%s", where);
        found = 1;
    }
    fclose(in);
    if (!found) fprintf(stderr, "automation_host: %s is not registered in %s\n", progId, file);
    return found;
}

/* The control's text is 8-bit: one unit per byte, both ways. */
static BSTR ToBstr(const Module* m, const char* text) {
    size_t n = strlen(text);
    BSTR s = m->allocString(NULL, (uint32_t)n);
    /* The cast keeps a byte above 127 from being sign-extended: E9 becomes 0x00E9, not 0xFFE9.
       When the allocation fails the loop does not run, and the caller gets NULL. */
    for (size_t i = 0; s && i < n; ++i) s[i] = (unsigned char)text[i];
    return s;
}

static void PrintBstr(const Module* m, BSTR s) {
    /* Goes by the stored length and not by a terminator, so a zero unit inside the text does not
       cut it short. */
    uint32_t n = m->stringLength(s);
    for (uint32_t i = 0; i < n; ++i) putchar(s[i] <= 255 ? (int)s[i] : '?');
}

/* Reports a failed call, with the control's message where it sent one. */
static int Check(const Module* m, HRESULT hr, EXCEPINFO* info, const char* what) {
    /* Only S_OK counts as success; other success codes such as S_FALSE are reported as failures
       too. */
    if (hr == S_OK) return 1;
    fprintf(stderr, "automation_host: %s failed: 0x%08X", what, (unsigned)hr);
    if (hr == DISP_E_EXCEPTION) {
        fprintf(stderr, " (scode 0x%08X): ", (unsigned)info->scode);
        for (uint32_t i = 0; i < m->stringLength(info->bstrDescription); ++i)
            fputc(info->bstrDescription[i] <= 255 ? (int)info->bstrDescription[i] : '?', stderr);
        /* After DISP_E_EXCEPTION these strings belong to the caller of Invoke. They are freed
           here, so info must not be used after Check returns. */
        m->freeString(info->bstrSource);
        m->freeString(info->bstrDescription);
        m->freeString(info->bstrHelpFile);
    }
    fputc('\n', stderr);
    return 0;
}

static int Put(const Module* m, IDispatch* d, DISPID id, VARIANT value, const char* what) {
    /* IDispatch expects the new value of a property as an argument named DISPID_PROPERTYPUT, hence
       one argument and one name. */
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS params = {&value, &named, 1, 1};
    EXCEPINFO info;
    memset(&info, 0, sizeof info);
    HRESULT hr = d->lpVtbl->Invoke(d, id, TessalineIidNull(), 0, DISPATCH_PROPERTYPUT, &params, NULL, &info, NULL);
    /* Put owns value and clears it whether or not the call succeeded, so its callers must not free
       it again. */
    m->variantClear(&value);
    return Check(m, hr, &info, what);
}

static int PutText(const Module* m, IDispatch* d, DISPID id, const char* text, const char* what) {
    VARIANT v;
    m->variantInit(&v);
    v.vt = VT_BSTR;
    v.u.bstrVal = ToBstr(m, text);
    /* A successful allocation is handed over to Put; on failure there is nothing to free. */
    return v.u.bstrVal ? Put(m, d, id, v, what) : Check(m, E_OUTOFMEMORY, NULL, what);
}

/* result: a VARIANT the caller clears; NULL for none. */
static int Call(const Module* m, IDispatch* d, DISPID id, uint16_t flags, VARIANT* argument, VARIANT* result,
                const char* what) {
    /* Arguments go by position here, so no names are given; a NULL argument makes the count 0. */
    DISPPARAMS params = {argument, NULL, argument ? 1 : 0, 0};
    EXCEPINFO info;
    memset(&info, 0, sizeof info);
    /* Overwrites what result held without freeing it, so a caller that reuses a VARIANT must clear
       a string out of it first. */
    if (result) m->variantInit(result);
    /* Invoke runs before Check's body, so info is already filled in when Check reads it. */
    return Check(m, d->lpVtbl->Invoke(d, id, TessalineIidNull(), 0, flags, &params, result, &info, NULL), &info,
                 what);
}

/* Sends, waits for FlgBusy to drop (bounded by the time-out), then lists the mailbox. */
static int Drive(const Module* m, IDispatch* d, char** argv, int argc, unsigned timeout) {
    const char *from = NULL, *to = NULL, *subject = "Hello", *text = "Hello from a C host";
    int remove = 0;
    /* Starts after the program and module names. Each value is consumed with its option, so
       "--subject --delete" sets the subject and does not ask for deletion. --route and --timeout
       are stepped over because Configure has already handled them. */
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "--from") == 0 && i + 1 < argc) from = argv[++i];
        else if (strcmp(argv[i], "--to") == 0 && i + 1 < argc) to = argv[++i];
        else if (strcmp(argv[i], "--subject") == 0 && i + 1 < argc) subject = argv[++i];
        else if (strcmp(argv[i], "--text") == 0 && i + 1 < argc) text = argv[++i];
        else if (strcmp(argv[i], "--delete") == 0) remove = 1;
        else if (strcmp(argv[i], "--route") == 0 || strcmp(argv[i], "--timeout") == 0) ++i;
    }
    const char* password = getenv("TESSALINE_PASSWORD");
    if (!from || !to) {
        fprintf(stderr, "automation_host: --from and --to are needed\n");
        return 0;
    }
    VARIANT flag, value;
    m->variantInit(&flag);
    flag.vt = VT_BOOL;
    /* VARIANT_TRUE is -1, not 1, so the C flag has to be translated. */
    flag.u.boolVal = remove ? VARIANT_TRUE : VARIANT_FALSE;
    /* SendMail takes no arguments, so everything it needs is set as properties first. The first
       failure ends the chain, already reported by Check. */
    if (!PutText(m, d, TESSALINE_DISPID_LocalEmailAddress, from, "LocalEmailAddress") ||
        !PutText(m, d, TESSALINE_DISPID_RemoteEmailAddress, to, "RemoteEmailAddress") ||
        !PutText(m, d, TESSALINE_DISPID_sendSubject, subject, "sendSubject") ||
        !PutText(m, d, TESSALINE_DISPID_sendMessage, text, "sendMessage") ||
        !PutText(m, d, TESSALINE_DISPID_LocalPassword, password ? password : "", "LocalPassword") ||
        !Put(m, d, TESSALINE_DISPID_FlgDelete, flag, "FlgDelete"))
        return 0;

    if (!Call(m, d, TESSALINE_DISPID_SendMail, DISPATCH_METHOD, NULL, NULL, "SendMail")) return 0;
    /* Ten rounds of at most 100 ms per second of the time-out, for the greeting, the commands
     * and the close: the control's own time-outs end the send sooner. */
    int busy = 1;
    /* With a time-out of 60 this allows 10 * 241 = 2410 rounds, about 241 seconds. The added 1
       leaves ten rounds even for a time-out of 0. */
    for (unsigned round = 0; busy && round < 10 * (4 * timeout + 1); ++round) {
        m->processPendingEvents(100);
        if (!Call(m, d, TESSALINE_DISPID_FlgBusy, DISPATCH_PROPERTYGET, NULL, &value, "FlgBusy")) return 0;
        /* Anything but a true VT_BOOL ends the wait. */
        busy = value.vt == VT_BOOL && value.u.boolVal == VARIANT_TRUE;
    }
    if (busy) {
        fprintf(stderr, "automation_host: the send did not end\n");
        return 0;
    }

    /* Reached only once the send has ended. Unlike SendMail it is not polled: the count is read as
       soon as it returns. */
    if (!Call(m, d, TESSALINE_DISPID_GetMail, DISPATCH_METHOD, NULL, NULL, "GetMail")) return 0;
    if (!Call(m, d, TESSALINE_DISPID_recNumMess, DISPATCH_PROPERTYGET, NULL, &value, "recNumMess")) return 0;
    const int16_t count = value.u.iVal;
    static const DISPID shown[] = {TESSALINE_DISPID_recDate, TESSALINE_DISPID_recFrom, TESSALINE_DISPID_recSubject};
    /* Messages are numbered from 1. The n > 0 test ends the loop for a count of 32767, where ++n
       would wrap to a negative number that is still below count. */
    for (int16_t n = 1; n <= count && n > 0; ++n) {
        VARIANT number;
        /* A VT_I2 owns no memory, so number needs no clearing. */
        m->variantInit(&number);
        number.vt = VT_I2;
        number.u.iVal = n;
        /* Selects the message that the rec properties read below refer to. */
        if (!Call(m, d, TESSALINE_DISPID_SetMessNum, DISPATCH_METHOD, &number, NULL, "SetMessNum")) return 0;
        printf("%d", n);
        for (size_t i = 0; i < sizeof shown / sizeof shown[0]; ++i) {
            if (!Call(m, d, shown[i], DISPATCH_PROPERTYGET, NULL, &value, "a rec property")) return 0;
            putchar('\t');
            /* A value that is not a string prints nothing, but its tab is already out, so the
               columns keep their places. */
            if (value.vt == VT_BSTR) PrintBstr(m, value.u.bstrVal);
            /* Frees the string before the next Call initialises value again. */
            m->variantClear(&value);
        }
        putchar('\n');
    }
    return 1;
}

/* Routes and the time-out, through the module's options interface. */
static int Configure(const Module* m, IDispatch* d, char** argv, int argc, unsigned* timeout) {
    ITessalineOptions* options = NULL;
    /* Asks the same control for a second interface. Success adds a reference, which the Release at
       the end gives back even when an option fails. */
    HRESULT hr = d->lpVtbl->QueryInterface(d, TessalineIidOptions(), (void**)&options);
    if (!Check(m, hr, NULL, "QueryInterface for ITessalineOptions")) return 0;
    int ok = 1;
    /* The bound guarantees that argv[++i] exists; an option at the very end without its value is
       ignored. */
    for (int i = 2; ok && i + 1 < argc; ++i) {
        if (strcmp(argv[i], "--route") == 0) {
            BSTR route = ToBstr(m, argv[++i]);
            ok = Check(m, options->lpVtbl->AddRoute(options, route), NULL, "AddRoute");
            /* The host allocated the route and frees it whether or not AddRoute succeeded. */
            m->freeString(route);
        } else if (strcmp(argv[i], "--timeout") == 0) {
            *timeout = (unsigned)strtoul(argv[++i], NULL, 10);
            /* The interface counts in milliseconds: 60 becomes 60000. The seconds also go back to
               main, for the polling bound in Drive. */
            ok = Check(m, options->lpVtbl->SetTimeout(options, *timeout * 1000u), NULL, "SetTimeout");
        }
    }
    options->lpVtbl->Release(options);
    return ok;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: automation_host MODULE --from ADDRESS --to ADDRESS [--subject TEXT] [--text TEXT] "
                        "[--route HOST:PORT=HOST2:PORT2]... [--timeout SECONDS] [--delete]\n");
        return 2;
    }
    GUID clsid;
    char path[4096];
    Module m;
    /* The order matters: registration comes before the look-up, and the look-up supplies the path
       that Open loads, which is the registered one and not argv[1]. */
    if (!Register(argv[1]) || !LookUp(TESSALINE_PROGID, &clsid, path, sizeof path) || !Open(path, &m)) return 1;

    IClassFactory* factory = NULL;
    IDispatch* control = NULL;
    HRESULT hr = m.getClassObject(&clsid, TessalineIidIClassFactory(), (void**)&factory);
    int ok = Check(&m, hr, NULL, "DllGetClassObject");
    if (ok) {
        hr = factory->lpVtbl->CreateInstance(factory, NULL, TessalineIidIDispatch(), (void**)&control);
        /* The factory is done with whether or not it made a control, and the control has its own
           reference. */
        factory->lpVtbl->Release(factory);
        ok = Check(&m, hr, NULL, "CreateInstance");
    }
    /* Without --timeout this only bounds the host's polling, as SetTimeout is then not called. */
    unsigned timeout = 60;
    /* Configure finishes before Drive's arguments are evaluated, so Drive sees the time-out just
       read. */
    if (ok) ok = Configure(&m, control, argv, argc, &timeout) && Drive(&m, control, argv, argc, timeout);
    /* Also runs after a failed Configure or Drive: a reference still held would keep the module in
       use at the check below. */
    if (control) control->lpVtbl->Release(control);

    /* Unloading while objects remain would take away the code they run on, so the module is closed
       only on S_OK. */
    if (m.canUnloadNow() != S_OK) {
        fprintf(stderr, "automation_host: the module is still in use and stays loaded\n");
        return 1;
    }
    dlclose(m.handle);
    return ok ? 0 : 1;
}
