/* Tessaline's automation module (libtessaline-automation.so) for hosts in C or any language with
 * a C foreign-function interface. The module is opened with dlopen and reached through its
 * exported functions only:
 *
 *     DllGetClassObject   the class factory for TessalineClsidQorvane()
 *     DllCanUnloadNow     S_OK once nothing of the module is in use, so dlclose is safe
 *     DllRegisterServer   writes the class into the per-user registry file, in place of any
 *                         line for its class id or its ProgID
 *     DllUnregisterServer removes those lines
 *     SysAllocStringLen, SysFreeString, SysStringLen, VariantInit, VariantClear
 *     TessalineProcessPendingEvents
 *
 * Every interface function takes the interface pointer first and returns an HRESULT (AddRef and
 * Release return the new count). A control belongs to the thread that created it: a call of any
 * of its interfaces on another thread gives RPC_E_WRONG_THREAD, except AddRef, QueryInterface
 * and Release. The last
 * Release on another thread while the control's own thread still runs does not destroy it there:
 * the control is handed to its own thread, which destroys it in its next
 * TessalineProcessPendingEvents (the call wakes for it) or its next creation of a control, and at
 * the latest as that thread ends; DllCanUnloadNow stays S_FALSE until then. Once its thread has
 * ended, the last Release destroys the control on whichever thread makes it.
 *
 * Everything uses the platform's C calling convention and the LP64 layouts pinned below. Strings
 * are BSTRs: 16-bit units with a 32-bit byte count just before the first unit and a 0 unit after
 * the last; a string given to the control is the caller's, a string the control returns is the
 * caller's to free with this module's SysFreeString. The control's text is 8-bit: each unit 0 to
 * 255 is one byte, a unit above 255 is refused. The bytes are what goes on the wire and what came
 * from it; a host with Unicode text gives its UTF-8 bytes, one unit each, as the command-line
 * host does, and decodes what it reads back the same way.
 *
 * The per-user registry file is $XDG_DATA_HOME/tessaline/registry ($HOME/.local/share when
 * XDG_DATA_HOME is unset or not absolute): one line per class, the class id in braces, a tab,
 * the ProgID, a tab, the module's absolute path. */
#ifndef TESSALINE_AUTOMATION_H
#define TESSALINE_AUTOMATION_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t HRESULT;
typedef int32_t DISPID;
typedef uint32_t LCID;
typedef uint16_t OLECHAR;
typedef OLECHAR* BSTR;
typedef int16_t VARIANT_BOOL;
typedef uint16_t VARTYPE;
typedef int32_t BOOL;

#define VARIANT_TRUE ((VARIANT_BOOL)-1)
#define VARIANT_FALSE ((VARIANT_BOOL)0)

typedef struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
} GUID;
typedef GUID IID;
typedef GUID CLSID;

/* Results. */
#define S_OK ((HRESULT)0)
#define S_FALSE ((HRESULT)1)
#define E_UNEXPECTED ((HRESULT)0x8000FFFF)
#define E_NOTIMPL ((HRESULT)0x80004001)
#define E_NOINTERFACE ((HRESULT)0x80004002)
#define E_POINTER ((HRESULT)0x80004003)
#define E_FAIL ((HRESULT)0x80004005)
#define E_OUTOFMEMORY ((HRESULT)0x8007000E)
#define E_INVALIDARG ((HRESULT)0x80070057)
#define CLASS_E_NOAGGREGATION ((HRESULT)0x80040110)
#define CLASS_E_CLASSNOTAVAILABLE ((HRESULT)0x80040111)
#define CONNECT_E_NOCONNECTION ((HRESULT)0x80040200)
#define CONNECT_E_CANNOTCONNECT ((HRESULT)0x80040202)
#define SELFREG_E_CLASS ((HRESULT)0x80040201)
#define DISP_E_UNKNOWNINTERFACE ((HRESULT)0x80020001)
#define DISP_E_MEMBERNOTFOUND ((HRESULT)0x80020003)
#define DISP_E_PARAMNOTFOUND ((HRESULT)0x80020004)
#define DISP_E_TYPEMISMATCH ((HRESULT)0x80020005)
#define DISP_E_UNKNOWNNAME ((HRESULT)0x80020006)
#define DISP_E_NONAMEDARGS ((HRESULT)0x80020007)
#define DISP_E_BADVARTYPE ((HRESULT)0x80020008)
#define DISP_E_EXCEPTION ((HRESULT)0x80020009)
#define DISP_E_OVERFLOW ((HRESULT)0x8002000A)
#define DISP_E_BADINDEX ((HRESULT)0x8002000B)
#define DISP_E_BADPARAMCOUNT ((HRESULT)0x8002000E)
#define RPC_E_WRONG_THREAD ((HRESULT)0x8001010E)

/* The control's failures, in the automation run-time's facility: 0x800A0000 plus the number of
 * the error (tessaline::Errc). Through IDispatch::Invoke they arrive as DISP_E_EXCEPTION with
 * this scode in the EXCEPINFO (source "Tessaline.Qorvane", the control's message as the
 * description); through the dual interface they are the result itself. A call on another thread
 * than the one that created the control gives RPC_E_WRONG_THREAD, by either road. */
#define TESSALINE_E_INVALIDARGUMENT ((HRESULT)0x800A0005) /* an argument or property unusable */
#define TESSALINE_E_OVERFLOW ((HRESULT)0x800A0006)        /* a number beyond the 16-bit range */
#define TESSALINE_E_OUTOFRANGE ((HRESULT)0x800A0009)      /* a message number outside the table */
#define TESSALINE_E_RESOLVEFAILED ((HRESULT)0x800A0064)   /* the server's name did not resolve */
#define TESSALINE_E_CONNECTFAILED ((HRESULT)0x800A0065)   /* the connection could not be made */
#define TESSALINE_E_CONNECTIONLOST ((HRESULT)0x800A0066)  /* the connection broke */
#define TESSALINE_E_TIMEDOUT ((HRESULT)0x800A0067)        /* no reply within the time-out */
#define TESSALINE_E_SERVERCLOSED ((HRESULT)0x800A0068)    /* the server closed early */
#define TESSALINE_E_SERVERREFUSED ((HRESULT)0x800A0069)   /* the server answered negatively */
#define TESSALINE_E_BUSY ((HRESULT)0x800A006A)            /* the same conversation is under way */
#define TESSALINE_E_CALLBACKFAILED ((HRESULT)0x800A006C)  /* host code called by the control failed */
#define TESSALINE_E_PROTOCOLERROR ((HRESULT)0x800A006D)   /* the server broke the protocol */
#define TESSALINE_E_LIMITEXCEEDED ((HRESULT)0x800A006E)   /* the server sent more than a limit allows */
#define TESSALINE_E_TOOSLOW ((HRESULT)0x800A006F)         /* a reply came slower than the low-speed limit */
#define TESSALINE_E_DEADLINEPASSED ((HRESULT)0x800A0070)  /* the call did not end within its deadline */
#define TESSALINE_E_TLSFAILED ((HRESULT)0x800A0071)       /* the secure connection or its certificate failed */
#define TESSALINE_E_TLSUNAVAILABLE ((HRESULT)0x800A0072)  /* the server offers or allows no STARTTLS/STLS */
#define TESSALINE_E_AUTHUNAVAILABLE ((HRESULT)0x800A0073) /* the server offers no usable authentication */
#define TESSALINE_E_SERVERBUSY ((HRESULT)0x800A0074)      /* the server cannot serve the mailbox now: try later */

/* Variants. */
#define VT_EMPTY 0
#define VT_NULL 1
#define VT_I2 2
#define VT_I4 3
#define VT_R4 4
#define VT_R8 5
#define VT_BSTR 8
#define VT_DISPATCH 9
#define VT_ERROR 10
#define VT_BOOL 11
#define VT_VARIANT 12
#define VT_UNKNOWN 13
#define VT_I1 16
#define VT_UI1 17
#define VT_UI2 18
#define VT_UI4 19
#define VT_I8 20
#define VT_UI8 21
#define VT_INT 22
#define VT_UINT 23
#define VT_BYREF 0x4000

struct IUnknown;
struct IDispatch;
typedef struct VARIANT VARIANT;
struct VARIANT {
    VARTYPE vt;
    uint16_t wReserved1;
    uint16_t wReserved2;
    uint16_t wReserved3;
    union {
        int64_t llVal;
        int32_t lVal;
        uint8_t bVal;
        int16_t iVal;
        float fltVal;
        double dblVal;
        VARIANT_BOOL boolVal;
        HRESULT scode;
        int8_t cVal;
        uint16_t uiVal;
        uint32_t ulVal;
        uint64_t ullVal;
        int32_t intVal;
        uint32_t uintVal;
        BSTR bstrVal;
        struct IUnknown* punkVal;
        struct IDispatch* pdispVal;
        int16_t* piVal;
        int32_t* plVal;
        VARIANT_BOOL* pboolVal;
        BSTR* pbstrVal;
        VARIANT* pvarVal;
        void* byref;
        struct {
            void* pvRecord;
            void* pRecInfo;
        } record;
    } u;
};

typedef struct DISPPARAMS {
    VARIANT* rgvarg;            /* the arguments, the last one first */
    DISPID* rgdispidNamedArgs;  /* the ids of the named ones, which come first in rgvarg */
    uint32_t cArgs;
    uint32_t cNamedArgs;
} DISPPARAMS;

typedef struct EXCEPINFO EXCEPINFO;
struct EXCEPINFO {
    uint16_t wCode;
    uint16_t wReserved;
    BSTR bstrSource;
    BSTR bstrDescription;
    BSTR bstrHelpFile;
    uint32_t dwHelpContext;
    void* pvReserved;
    HRESULT (*pfnDeferredFillIn)(EXCEPINFO*);
    HRESULT scode;
};

#define DISPATCH_METHOD 1
#define DISPATCH_PROPERTYGET 2
#define DISPATCH_PROPERTYPUT 4
#define DISPATCH_PROPERTYPUTREF 8
#define DISPID_UNKNOWN ((DISPID)-1)
#define DISPID_PROPERTYPUT ((DISPID)-3)

#if defined(__cplusplus)
static_assert(sizeof(GUID) == 16 && sizeof(VARIANT) == 24 && offsetof(VARIANT, u) == 8, "GUID and VARIANT layout");
static_assert(sizeof(DISPPARAMS) == 24 && sizeof(EXCEPINFO) == 64 && offsetof(EXCEPINFO, scode) == 56, "layouts");
#else
_Static_assert(sizeof(GUID) == 16 && sizeof(VARIANT) == 24 && offsetof(VARIANT, u) == 8, "GUID and VARIANT layout");
_Static_assert(sizeof(DISPPARAMS) == 24 && sizeof(EXCEPINFO) == 64 && offsetof(EXCEPINFO, scode) == 56, "layouts");
#endif

/* Interfaces: a pointer to a pointer to a table of functions, the interface pointer passed first. */
typedef struct IUnknown IUnknown;
typedef struct IUnknownVtbl {
    HRESULT (*QueryInterface)(IUnknown* self, const IID* riid, void** ppv);
    uint32_t (*AddRef)(IUnknown* self);
    uint32_t (*Release)(IUnknown* self);
} IUnknownVtbl;
struct IUnknown {
    const IUnknownVtbl* lpVtbl;
};

typedef struct IDispatch IDispatch;
typedef struct IDispatchVtbl {
    HRESULT (*QueryInterface)(IDispatch* self, const IID* riid, void** ppv);
    uint32_t (*AddRef)(IDispatch* self);
    uint32_t (*Release)(IDispatch* self);
    HRESULT (*GetTypeInfoCount)(IDispatch* self, uint32_t* pctinfo);
    HRESULT (*GetTypeInfo)(IDispatch* self, uint32_t iTInfo, LCID lcid, void** ppTInfo);
    HRESULT (*GetIDsOfNames)(IDispatch* self, const IID* riid, OLECHAR** rgszNames, uint32_t cNames, LCID lcid,
                             DISPID* rgDispId);
    HRESULT (*Invoke)(IDispatch* self, DISPID dispIdMember, const IID* riid, LCID lcid, uint16_t wFlags,
                      DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO* pExcepInfo, uint32_t* puArgErr);
} IDispatchVtbl;
struct IDispatch {
    const IDispatchVtbl* lpVtbl;
};

typedef struct IClassFactory IClassFactory;
typedef struct IClassFactoryVtbl {
    HRESULT (*QueryInterface)(IClassFactory* self, const IID* riid, void** ppv);
    uint32_t (*AddRef)(IClassFactory* self);
    uint32_t (*Release)(IClassFactory* self);
    HRESULT (*CreateInstance)(IClassFactory* self, IUnknown* pUnkOuter, const IID* riid, void** ppv);
    HRESULT (*LockServer)(IClassFactory* self, BOOL fLock);
} IClassFactoryVtbl;
struct IClassFactory {
    const IClassFactoryVtbl* lpVtbl;
};

typedef struct IConnectionPoint IConnectionPoint;
typedef struct IConnectionPointContainer IConnectionPointContainer;
typedef struct IConnectionPointVtbl {
    HRESULT (*QueryInterface)(IConnectionPoint* self, const IID* riid, void** ppv);
    uint32_t (*AddRef)(IConnectionPoint* self);
    uint32_t (*Release)(IConnectionPoint* self);
    HRESULT (*GetConnectionInterface)(IConnectionPoint* self, IID* pIID);
    HRESULT (*GetConnectionPointContainer)(IConnectionPoint* self, IConnectionPointContainer** ppCPC);
    HRESULT (*Advise)(IConnectionPoint* self, IUnknown* pUnkSink, uint32_t* pdwCookie);
    HRESULT (*Unadvise)(IConnectionPoint* self, uint32_t dwCookie);
    HRESULT (*EnumConnections)(IConnectionPoint* self, void** ppEnum); /* E_NOTIMPL */
} IConnectionPointVtbl;
struct IConnectionPoint {
    const IConnectionPointVtbl* lpVtbl;
};

typedef struct IConnectionPointContainerVtbl {
    HRESULT (*QueryInterface)(IConnectionPointContainer* self, const IID* riid, void** ppv);
    uint32_t (*AddRef)(IConnectionPointContainer* self);
    uint32_t (*Release)(IConnectionPointContainer* self);
    HRESULT (*EnumConnectionPoints)(IConnectionPointContainer* self, void** ppEnum); /* E_NOTIMPL */
    HRESULT (*FindConnectionPoint)(IConnectionPointContainer* self, const IID* riid, IConnectionPoint** ppCP);
} IConnectionPointContainerVtbl;
struct IConnectionPointContainer {
    const IConnectionPointContainerVtbl* lpVtbl;
};

/* _Qorvane, the control's default interface: dual, so each member is reachable by dispatch id
 * through Invoke and directly through this table. GetTypeInfoCount gives 0 and GetTypeInfo
 * E_NOTIMPL: the module carries no type information object; the IDL describes the interface. */
typedef struct TessalineQorvane TessalineQorvane;
typedef struct TessalineQorvaneVtbl {
    HRESULT (*QueryInterface)(TessalineQorvane* self, const IID* riid, void** ppv);
    uint32_t (*AddRef)(TessalineQorvane* self);
    uint32_t (*Release)(TessalineQorvane* self);
    HRESULT (*GetTypeInfoCount)(TessalineQorvane* self, uint32_t* pctinfo);
    HRESULT (*GetTypeInfo)(TessalineQorvane* self, uint32_t iTInfo, LCID lcid, void** ppTInfo);
    HRESULT (*GetIDsOfNames)(TessalineQorvane* self, const IID* riid, OLECHAR** rgszNames, uint32_t cNames,
                             LCID lcid, DISPID* rgDispId);
    HRESULT (*Invoke)(TessalineQorvane* self, DISPID dispIdMember, const IID* riid, LCID lcid, uint16_t wFlags,
                      DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO* pExcepInfo, uint32_t* puArgErr);
    HRESULT (*get_LocalEmailAddress)(TessalineQorvane* self, BSTR* value);
    HRESULT (*put_LocalEmailAddress)(TessalineQorvane* self, BSTR value);
    HRESULT (*get_RemoteEmailAddress)(TessalineQorvane* self, BSTR* value);
    HRESULT (*put_RemoteEmailAddress)(TessalineQorvane* self, BSTR value);
    HRESULT (*get_LocalPassword)(TessalineQorvane* self, BSTR* value);
    HRESULT (*put_LocalPassword)(TessalineQorvane* self, BSTR value);
    HRESULT (*get_recNumMess)(TessalineQorvane* self, int16_t* value);
    HRESULT (*put_recNumMess)(TessalineQorvane* self, int16_t value);
    HRESULT (*get_recDate)(TessalineQorvane* self, BSTR* value);
    HRESULT (*put_recDate)(TessalineQorvane* self, BSTR value);
    HRESULT (*get_recFrom)(TessalineQorvane* self, BSTR* value);
    HRESULT (*put_recFrom)(TessalineQorvane* self, BSTR value);
    HRESULT (*get_recSubject)(TessalineQorvane* self, BSTR* value);
    HRESULT (*put_recSubject)(TessalineQorvane* self, BSTR value);
    HRESULT (*get_recMessage)(TessalineQorvane* self, BSTR* value);
    HRESULT (*put_recMessage)(TessalineQorvane* self, BSTR value);
    HRESULT (*get_recCompleteMessage)(TessalineQorvane* self, VARIANT* value);
    HRESULT (*put_recCompleteMessage)(TessalineQorvane* self, VARIANT value);
    HRESULT (*putref_recCompleteMessage)(TessalineQorvane* self, VARIANT value);
    HRESULT (*get_sendSubject)(TessalineQorvane* self, BSTR* value);
    HRESULT (*put_sendSubject)(TessalineQorvane* self, BSTR value);
    HRESULT (*get_sendMessage)(TessalineQorvane* self, BSTR* value);
    HRESULT (*put_sendMessage)(TessalineQorvane* self, BSTR value);
    HRESULT (*get_FlgBusy)(TessalineQorvane* self, VARIANT_BOOL* value);
    HRESULT (*put_FlgBusy)(TessalineQorvane* self, VARIANT_BOOL value);
    HRESULT (*get_FlgDelete)(TessalineQorvane* self, VARIANT_BOOL* value);
    HRESULT (*put_FlgDelete)(TessalineQorvane* self, VARIANT_BOOL value);
    HRESULT (*SendMail)(TessalineQorvane* self);
    HRESULT (*GetMail)(TessalineQorvane* self);
    HRESULT (*SetMessNum)(TessalineQorvane* self, int16_t* MessageNum); /* read, never changed */
} TessalineQorvaneVtbl;
struct TessalineQorvane {
    const TessalineQorvaneVtbl* lpVtbl;
};

/* ITessalineOptions, the module's own interface on the control: what a C++ host gives in
 * tessaline::Options. Only before the control's first SendMail, GetMail or SetMessNum
 * (E_UNEXPECTED afterwards); the properties keep their values. A value the control refuses
 * changes nothing and gives E_INVALIDARG, or the control's own scode (TESSALINE_E_INVALIDARGUMENT
 * for a server name that is no host name or address, a CA file that cannot be read), whose
 * message GetRefusal gives. The table only grows at its end. */
#define TESSALINE_PROTOCOL_SMTP 1
#define TESSALINE_PROTOCOL_POP3 2
#define TESSALINE_SECURITY_NONE 0     /* plain TCP (25, 110) */
#define TESSALINE_SECURITY_STARTTLS 1 /* the plain port, upgraded by STARTTLS or STLS first */
#define TESSALINE_SECURITY_TLS 2      /* TLS from the first byte (465, 995) */
#define TESSALINE_PIPELINING_OFF 0    /* POP3: one command, then its reply */
#define TESSALINE_PIPELINING_AUTO 1   /* POP3: when the server's CAPA lists PIPELINING */
#define TESSALINE_PIPELINING_ON 2     /* POP3: without asking */
#define TESSALINE_FETCH_TOP 0         /* GetMail: TOP n 500, the header and at most 500 lines */
#define TESSALINE_FETCH_RETR 1        /* GetMail: RETR n, the whole message */
#define TESSALINE_CHUNKING_OFF 0      /* SendMail: DATA */
#define TESSALINE_CHUNKING_AUTO 1     /* SendMail: BDAT where the EHLO reply lists CHUNKING */
#define TESSALINE_POP3_LOGIN_USER 0   /* USER and PASS */
#define TESSALINE_POP3_LOGIN_PLAIN 1  /* SASL PLAIN with the user name and password */
#define TESSALINE_POP3_LOGIN_OAUTH2 2 /* OAUTHBEARER or XOAUTH2 with the token of SetOAuth2Token */
#define TESSALINE_POP3_LOGIN_SCRAM 3  /* SASL SCRAM-SHA-256 or SCRAM-SHA-1: the password is never sent */
#define TESSALINE_POP3_LOGIN_AUTOMATIC 4 /* the strongest offered of SCRAM-SHA-256, SCRAM-SHA-1, PLAIN */
#define TESSALINE_SMTP_LOGIN_PASSWORD 0 /* AUTH PLAIN or LOGIN */
#define TESSALINE_SMTP_LOGIN_OAUTH2 1   /* AUTH OAUTHBEARER or XOAUTH2 with the token of SetOAuth2Token */
#define TESSALINE_SMTP_LOGIN_SCRAM 2    /* AUTH SCRAM-SHA-256 or SCRAM-SHA-1: the password is never sent */
#define TESSALINE_SMTP_LOGIN_AUTOMATIC 3 /* the strongest offered of SCRAM-SHA-256, SCRAM-SHA-1, PLAIN, LOGIN */
#define TESSALINE_RECIPIENT_TO 0  /* a recipient named in To, after RemoteEmailAddress */
#define TESSALINE_RECIPIENT_CC 1  /* a recipient named in Cc */
#define TESSALINE_RECIPIENT_BCC 2 /* a recipient named in no field of the message */
#define TESSALINE_DSN_SUCCESS 1  /* SetDsn: a report once delivered */
#define TESSALINE_DSN_FAILURE 2  /* SetDsn: a report where delivery failed */
#define TESSALINE_DSN_DELAY 4    /* SetDsn: a report where delivery is delayed */
#define TESSALINE_DSN_NEVER 8    /* SetDsn: no report at all; alone */
#define TESSALINE_DSN_RET_DEFAULT 0 /* SetDsn: the server's choice of what a failure report returns */
#define TESSALINE_DSN_RET_HDRS 1    /* SetDsn: a failure report returns the message's header */
#define TESSALINE_DSN_RET_FULL 2    /* SetDsn: a failure report returns the whole message */

typedef struct ITessalineOptions ITessalineOptions;
typedef struct ITessalineOptionsVtbl {
    HRESULT (*QueryInterface)(ITessalineOptions* self, const IID* riid, void** ppv);
    uint32_t (*AddRef)(ITessalineOptions* self);
    uint32_t (*Release)(ITessalineOptions* self);
    /* How long to wait for a connection and for each reply; 0 is E_INVALIDARG. */
    HRESULT (*SetTimeout)(ITessalineOptions* self, uint32_t milliseconds);
    /* "HOST:PORT=HOST2:PORT2": connections to HOST:PORT go to HOST2:PORT2; else E_INVALIDARG. */
    HRESULT (*AddRoute)(ITessalineOptions* self, BSTR route);
    /* TESSALINE_SECURITY_* for TESSALINE_PROTOCOL_SMTP or _POP3. */
    HRESULT (*SetSecurity)(ITessalineOptions* self, int32_t protocol, int32_t security);
    /* The server to dial, greet, send as the TLS name and check the certificate against; an empty
     * name: "mail." followed by the domain of LocalEmailAddress. */
    HRESULT (*SetServer)(ITessalineOptions* self, int32_t protocol, BSTR name);
    /* 0: the protocol's port for its security (25 or 465, 110 or 995); above 65535 E_INVALIDARG. */
    HRESULT (*SetPort)(ITessalineOptions* self, int32_t protocol, uint32_t port);
    /* The PEM file of the authorities a server's certificate must come from; empty: the system's. */
    HRESULT (*SetCaFile)(ITessalineOptions* self, BSTR path);
    /* The SMTP user name and password; empty: LocalEmailAddress and LocalPassword. */
    HRESULT (*SetSmtpUser)(ITessalineOptions* self, BSTR user);
    HRESULT (*SetSmtpPassword)(ITessalineOptions* self, BSTR password);
    /* Accepts any certificate for any name: only for tests; the trace says so. */
    HRESULT (*SetInsecureSkipCertificateVerification)(ITessalineOptions* self, VARIANT_BOOL on);
    /* Authenticates over a plain connection too, and greets a plain one with EHLO. */
    HRESULT (*SetInsecureAllowAuthWithoutTls)(ITessalineOptions* self, VARIANT_BOOL on);
    /* TESSALINE_PIPELINING_* for GetMail. */
    HRESULT (*SetPipelining)(ITessalineOptions* self, int32_t mode);
    /* The control's message for the last option it refused, "" when none was; a new string, the
     * caller's. Never the password. */
    HRESULT (*GetRefusal)(ITessalineOptions* self, BSTR* message);
    /* TESSALINE_FETCH_* for GetMail: TOP leaves a message whose body may have been cut on the
     * server; RETR downloads it whole, and deletes it like any other. */
    HRESULT (*SetRetrieval)(ITessalineOptions* self, int32_t mode);
    /* Only new messages: GetMail asks for the unique ids (UIDL) and leaves the messages whose id
     * was added here alone, neither downloaded nor deleted; the table then holds the new ones
     * only, numbered from 1. One id a call, as UIDL lists it (printable ASCII, no spaces, at
     * most 70 characters); the first call turns the asking on. */
    HRESULT (*AddKnownUid)(ITessalineOptions* self, BSTR uid);
    /* Empties the known ids and turns the asking on: every message is new, and the outcome still
     * carries the ids. */
    HRESULT (*ClearKnownUids)(ITessalineOptions* self);
    /* TESSALINE_CHUNKING_* for SendMail. */
    HRESULT (*SetChunking)(ITessalineOptions* self, int32_t mode);
    /* On: SendMail sends an internet message (Date, From, To, Subject, a Message-ID, MIME);
     * off: a "Subject:" line and the text. */
    HRESULT (*SetInternetMessage)(ITessalineOptions* self, VARIANT_BOOL on);
    /* The sender's name in the From line of an internet message; empty: the address alone. */
    HRESULT (*SetFromName)(ITessalineOptions* self, BSTR name);
    /* TESSALINE_POP3_LOGIN_* and TESSALINE_SMTP_LOGIN_*. */
    HRESULT (*SetPop3Login)(ITessalineOptions* self, int32_t login);
    HRESULT (*SetSmtpLogin)(ITessalineOptions* self, int32_t login);
    /* The OAuth 2.0 access token the OAuth 2.0 log-ins use, kept by the control until it is set
     * again. Unlike the other options it may be set at any time, and a host whose tokens expire
     * sets a fresh one before each SendMail and GetMail; the control reads it as each of them
     * starts. Unset or empty: a method that logs in with it fails with
     * TESSALINE_E_INVALIDARGUMENT before it connects. Never shown in any message or trace. */
    HRESULT (*SetOAuth2Token)(ITessalineOptions* self, BSTR token);
    /* The POP3 user name, for USER and the SASL log-ins (most providers want the whole address);
     * empty: the part of LocalEmailAddress before the "@", as without it. A name with a CR, LF
     * or NUL is refused: it would change the command it goes into. */
    HRESULT (*SetPop3User)(ITessalineOptions* self, BSTR user);
    /* On: SendMail and GetMail first look up the provider's servers for the domain of
     * LocalEmailAddress (DNS service records, then the autoconfig file over verified HTTPS) and
     * use the server, port, security and user name found, for each protocol SetServer named no
     * server for. The look-up is bounded by the time-out and the deadline, and what it found is
     * kept for the address while the control lives. Off (the default): nothing is looked up. */
    HRESULT (*SetDiscovery)(ITessalineOptions* self, VARIANT_BOOL on);
    /* Keeping the mail: GetMail hands each message, as soon as it has arrived whole and before
     * any DELE, to one delivery target, set by one of the three calls below; FlgDelete then
     * deletes only what the target kept, and the outcome's deliveries say what became of each
     * message. A second target, of any kind, is refused (E_INVALIDARG) and changes nothing. The
     * table keeps each message's header only: recDate, recFrom and recSubject show as always,
     * recMessage is empty, the message itself is where the target put it. A message that TOP may
     * have cut is not delivered (TESSALINE_FETCH_RETR downloads every one whole). The target is
     * written as a mail program keeps it: LF line ends, the server's doubled dots taken back.
     *
     * Into a Maildir: the folder (with tmp, new and cur, made where missing, mode 0700); each
     * message a file of its own in new, synced before it counts as delivered. An empty name, or
     * one with a NUL, is refused. */
    HRESULT (*SetMaildirDelivery)(ITessalineOptions* self, BSTR folder);
    /* Appended to an mbox file (mboxrd: a "From " line before each message, ">From " quoting),
     * under an fcntl lock and the dotlock FILE.lock; a lock another program holds for longer than
     * lockWaitMilliseconds fails the delivery (0: 30 seconds). Names as SetMaildirDelivery. */
    HRESULT (*SetMboxDelivery)(ITessalineOptions* self, BSTR file, uint32_t lockWaitMilliseconds);
    /* Handed to a delivery agent (procmail, maildrop, dovecot-lda, ...): the program and its
     * arguments, count of them in arguments (no shell reads them, so an argument may hold
     * blanks), the message on its standard input. Exit status 0 is delivered, anything else
     * not; one still running after limitMilliseconds (0: 60 seconds) is ended, its whole process
     * group, and the message is not delivered. No arguments, an empty program name or an
     * argument with a NUL is refused; arguments null with count above 0 is E_POINTER. */
    HRESULT (*SetMdaDelivery)(ITessalineOptions* self, uint32_t count, const BSTR* arguments,
                              uint32_t limitMilliseconds);
    /* Messages to delete without downloading them, by unique id (one a call, as AddKnownUid):
     * mail stored before and left on the server until now. GetMail sends DELE for each message
     * whose id is among them, whatever FlgDelete says, and lists them in the outcome's expired
     * messages; they are not rows of the table. Ids are known only where they are asked for
     * (AddKnownUid or ClearKnownUids): without that, nothing here is deleted. */
    HRESULT (*AddExpiredUid)(ITessalineOptions* self, BSTR uid);
    /* Empties the expired ids. */
    HRESULT (*ClearExpiredUids)(ITessalineOptions* self);
    /* A size limit in bytes (0, the default: none). With one, GetMail asks for the sizes (LIST)
     * once it knows which messages to fetch, and a message larger than the limit is not
     * downloaded: it stays on the server, neither delivered nor deleted, and the outcome lists
     * it among the too large ones. A server that refuses LIST gets every message fetched, and
     * the outcome says why no sizes came. */
    HRESULT (*SetMaxMessageSize)(ITessalineOptions* self, uint64_t bytes);
    /* On: a message over the size limit has its header fetched all the same (TOP n 0) and is a
     * row of the table, which holds its header only; it is still never delivered or deleted.
     * Without a limit it changes nothing. */
    HRESULT (*SetHeadersOfLarge)(ITessalineOptions* self, VARIANT_BOOL on);
    /* The recipients beside RemoteEmailAddress, one a call, a TESSALINE_RECIPIENT_* each: every
     * one gets an RCPT TO after RemoteEmailAddress's, and a recipient the server refuses ends the
     * send before the message goes to anyone. Unlike most options the calls down to
     * ClearReferences may also come after the first SendMail, between sends. An address with a
     * CR, LF, NUL, blank, comma or angle bracket, or without one "@" inside, is refused
     * (TESSALINE_E_INVALIDARGUMENT) and changes nothing. */
    HRESULT (*AddRecipient)(ITessalineOptions* self, int32_t kind, BSTR address);
    HRESULT (*ClearRecipients)(ITessalineOptions* self);
    /* Message-IDs of an internet message, without their angle brackets, checked as the addresses
     * are: the one to give the message in place of a new random one ("" again: a new one), the
     * message answered (In-Reply-To; "": none) and, in order, those of the thread
     * (References). */
    HRESULT (*SetMessageId)(ITessalineOptions* self, BSTR id);
    HRESULT (*SetInReplyTo)(ITessalineOptions* self, BSTR id);
    HRESULT (*AddReference)(ITessalineOptions* self, BSTR id);
    HRESULT (*ClearReferences)(ITessalineOptions* self);
    /* The proxy every connection goes through, as curl names it: "socks5h://[USER:PASS@]HOST:PORT"
     * (SOCKS5, the proxy resolves the server's name), "socks5://..." (the name resolved here),
     * "http://[USER:PASS@]HOST:PORT" (HTTP CONNECT); empty: none, as without it. Another form is
     * refused (TESSALINE_E_INVALIDARGUMENT). The credentials are masked in every message. */
    HRESULT (*SetProxy)(ITessalineOptions* self, BSTR url);
    /* The name SendMail greets with (HELO or EHLO): a host name or an address literal in
     * brackets ("[192.0.2.1]"); empty: the server's name, as without it. Another form is refused
     * (TESSALINE_E_INVALIDARGUMENT). */
    HRESULT (*SetHeloName)(ITessalineOptions* self, BSTR name);
    /* Delivery status notifications, where the server lists DSN (SendMail then greets with
     * EHLO): notify, the TESSALINE_DSN_ flags joined (0: no NOTIFY, the server's default;
     * NEVER alone); ret, a TESSALINE_DSN_RET_ value; envelopeId, printable ASCII of at most 100
     * characters ("": none); originalRecipient: name each recipient as given (ORCPT). A server
     * without DSN gets the message without them, and GetSendNote says so. */
    HRESULT (*SetDsn)(ITessalineOptions* self, int32_t notify, int32_t ret, BSTR envelopeId,
                      VARIANT_BOOL originalRecipient);
    /* A pin of the server certificate's public key, as curl spells it: "sha256//" and the base64
     * of the SHA-256 of its SubjectPublicKeyInfo; one a call. The key must be one of those added,
     * besides the certificate check, or instead of it with
     * SetInsecureSkipCertificateVerification. A key that is none ends the conversation in its
     * handshake with TESSALINE_E_TLSFAILED, the message naming the key's own pin. A text of
     * another form is refused. */
    HRESULT (*AddPinnedPublicKey)(ITessalineOptions* self, BSTR pin);
    /* No pins: any key the certificate check accepts, as by default. */
    HRESULT (*ClearPinnedPublicKeys)(ITessalineOptions* self);
    /* The client certificate (PEM file, with its chain) and its key (PEM file; empty: in the
     * certificate's file) shown to a server that asks for one, passphrase opening an encrypted
     * key (never shown in any message or trace). A file that cannot be read, a wrong pass phrase
     * or a key that is not the certificate's is refused. An empty certificate: none is shown. */
    HRESULT (*SetClientCertificate)(ITessalineOptions* self, BSTR certificate, BSTR key, BSTR passphrase);
} ITessalineOptionsVtbl;
struct ITessalineOptions {
    const ITessalineOptionsVtbl* lpVtbl;
};

/* ITessalineOutcomes, the module's own interface on the control: how the last SendMail and the
 * last GetMail went. Every [out] pointer may be null, and that value is not given; strings are
 * new, the caller's to free. The scode of a failure is the one its call would have failed with
 * (0x800A0000 plus its error number); S_OK unless the state is failed. */
#define TESSALINE_SEND_NONE 0        /* no SendMail yet */
#define TESSALINE_SEND_IN_PROGRESS 1 /* under way */
#define TESSALINE_SEND_SENT 2        /* the server took the message */
#define TESSALINE_SEND_FAILED 3      /* the message was not sent: message and scode say why */
#define TESSALINE_RETRIEVAL_NONE 0
#define TESSALINE_RETRIEVAL_IN_PROGRESS 1
#define TESSALINE_RETRIEVAL_DONE 2
#define TESSALINE_RETRIEVAL_FAILED 3
#define TESSALINE_LIST_DELETED 0     /* DELE answered +OK and committed by the reply to QUIT */
#define TESSALINE_LIST_UNCONFIRMED 1 /* DELE answered +OK, but QUIT got no reply: deleted or not */
#define TESSALINE_LIST_KEPT 2        /* still on the server, each with the reason */
#define TESSALINE_CHECK_NONE 0        /* no CheckServers yet */
#define TESSALINE_CHECK_IN_PROGRESS 1
#define TESSALINE_CHECK_DONE 2        /* each protocol's part says how it went */

typedef struct ITessalineOutcomes ITessalineOutcomes;
typedef struct ITessalineOutcomesVtbl {
    HRESULT (*QueryInterface)(ITessalineOutcomes* self, const IID* riid, void** ppv);
    uint32_t (*AddRef)(ITessalineOutcomes* self);
    uint32_t (*Release)(ITessalineOutcomes* self);
    /* TESSALINE_SEND_*; what happened, for people ("" while in progress); the reply of the server
     * that refused the message ("" where none did). */
    HRESULT (*GetSendOutcome)(ITessalineOutcomes* self, int32_t* state, HRESULT* scode, BSTR* message,
                              BSTR* serverReply);
    /* TESSALINE_RETRIEVAL_*; the failure's message ("" unless failed); messages downloaded whole. */
    HRESULT (*GetRetrievalOutcome)(ITessalineOutcomes* self, int32_t* state, HRESULT* scode, BSTR* message,
                                   int32_t* downloaded);
    /* How many messages a TESSALINE_LIST_* holds; E_INVALIDARG for another list. */
    HRESULT (*GetRetrievalCount)(ITessalineOutcomes* self, int32_t list, uint32_t* count);
    /* Entry index of a list: the message's number in the mailbox, and for TESSALINE_LIST_KEPT why
     * it is still there ("" for the other lists); DISP_E_BADINDEX beyond the list's end. */
    HRESULT (*GetRetrievalEntry)(ITessalineOutcomes* self, int32_t list, uint32_t index, int32_t* message,
                                 BSTR* reason);
    /* The Message-ID of the last send's internet message, without its angle brackets, once the
     * message is composed; "" for the bare message. */
    HRESULT (*GetSendMessageId)(ITessalineOutcomes* self, BSTR* messageId);
    /* How many rows the last retrieval put in the table, and which message on the server each
     * came from: its number and, where ids were asked for and listed, its id ("" otherwise);
     * DISP_E_BADINDEX beyond the last row (rows from 0). */
    HRESULT (*GetRetrievalRowCount)(ITessalineOutcomes* self, uint32_t* count);
    HRESULT (*GetRetrievalRow)(ITessalineOutcomes* self, uint32_t index, int32_t* message, BSTR* uid);
    /* The messages left alone because their id was known: how many, and each one's number on the
     * server and id; DISP_E_BADINDEX beyond the end. */
    HRESULT (*GetRetrievalSkippedCount)(ITessalineOutcomes* self, uint32_t* count);
    HRESULT (*GetRetrievalSkipped)(ITessalineOutcomes* self, uint32_t index, int32_t* message, BSTR* uid);
    /* Why no ids came although they were asked for (the server's reply to UIDL), every message
     * then downloaded; "" when the server listed them or they were not asked for. */
    HRESULT (*GetUidsUnavailable)(ITessalineOutcomes* self, BSTR* reason);
    /* With a delivery target (SetMaildirDelivery, SetMboxDelivery, SetMdaDelivery): what became
     * of each message downloaded, in the order they came: how many, and each one's number on the
     * server, its id ("" where the server listed none), VARIANT_TRUE where the target kept it
     * (only such a message is deleted), and where it went or why it was not kept;
     * DISP_E_BADINDEX beyond the end. */
    HRESULT (*GetRetrievalDeliveryCount)(ITessalineOutcomes* self, uint32_t* count);
    HRESULT (*GetRetrievalDelivery)(ITessalineOutcomes* self, uint32_t index, int32_t* message, BSTR* uid,
                                    VARIANT_BOOL* delivered, BSTR* detail);
    /* Row index (from 0, as GetRetrievalRow): VARIANT_TRUE where TOP may have cut the message,
     * as its body filled the 500 lines; such a message is never deleted, and a host keeping ids
     * should not count it as seen. DISP_E_BADINDEX beyond the last row. */
    HRESULT (*GetRetrievalRowMayBeCut)(ITessalineOutcomes* self, uint32_t index, VARIANT_BOOL* mayBeCut);
    /* The messages deleted without a download because their id was expired (AddExpiredUid): how
     * many, and each one's number on the server and id; whether the server deleted them shows in
     * the lists of GetRetrievalEntry. DISP_E_BADINDEX beyond the end. */
    HRESULT (*GetRetrievalExpiredCount)(ITessalineOutcomes* self, uint32_t* count);
    HRESULT (*GetRetrievalExpired)(ITessalineOutcomes* self, uint32_t index, int32_t* message, BSTR* uid);
    /* The messages over the size limit (SetMaxMessageSize), left on the server: how many, and
     * each one's number on the server, its id ("" where the server listed none) and its size in
     * bytes as LIST gave it; with SetHeadersOfLarge they are also rows of the table.
     * DISP_E_BADINDEX beyond the end. */
    HRESULT (*GetRetrievalTooLargeCount)(ITessalineOutcomes* self, uint32_t* count);
    HRESULT (*GetRetrievalTooLarge)(ITessalineOutcomes* self, uint32_t index, int32_t* message, BSTR* uid,
                                    uint64_t* size);
    /* Why no sizes came although there was a limit (the server's reply to LIST, or a listing of
     * another form), every message then fetched; "" when the server listed them or there was no
     * limit. */
    HRESULT (*GetSizesUnavailable)(ITessalineOutcomes* self, BSTR* reason);
    /* Once sent, the internet message as it went to the server (CR LF lines, before any
     * dot-stuffing), one byte a unit: for a Sent folder. "" for the bare message, and unless the
     * server accepted it. */
    HRESULT (*GetSentMessage)(ITessalineOutcomes* self, BSTR* message);
    /* Checks the account's servers (an account's set-up screen): for each protocol whose server
     * SetServer named (both, at the domain's servers, where it named neither) the control
     * connects with the security asked for, reads the greeting, asks EHLO or CAPA, logs in as
     * SendMail and GetMail would, and says QUIT; nothing is sent, downloaded or deleted. It
     * returns at once; FlgBusy is true until both have ended. TESSALINE_E_BUSY while a check, a
     * send or a retrieval is under way (and SendMail and GetMail are refused so during one);
     * the options are fixed from then on, as after SendMail. */
    HRESULT (*CheckServers)(ITessalineOutcomes* self);
    /* How the last check went for TESSALINE_PROTOCOL_SMTP or _POP3 (E_INVALIDARG for another):
     * the check's TESSALINE_CHECK_*; whether that protocol was checked; whether it connected,
     * greeted, logged in where asked and quit as it should; the failure's scode (S_OK unless
     * it failed) and message; the reply that refused, where a server refused; whether a log-in
     * was accepted; the TLS in use ("" on a plain connection). */
    HRESULT (*GetCheckOutcome)(ITessalineOutcomes* self, int32_t protocol, int32_t* state, VARIANT_BOOL* checked,
                               VARIANT_BOOL* ok, HRESULT* scode, BSTR* message, BSTR* serverReply,
                               VARIANT_BOOL* loggedIn, BSTR* tls);
    /* What the server offered: the lines of its last EHLO reply after the first, or of its
     * CAPA; DISP_E_BADINDEX beyond the end. */
    HRESULT (*GetCheckOfferedCount)(ITessalineOutcomes* self, int32_t protocol, uint32_t* count);
    HRESULT (*GetCheckOffered)(ITessalineOutcomes* self, int32_t protocol, uint32_t index, BSTR* line);
    /* What the last send left out of what was asked, one sentence each ("... does not list DSN,
     * so ..."); DISP_E_BADINDEX beyond the end. */
    HRESULT (*GetSendNoteCount)(ITessalineOutcomes* self, uint32_t* count);
    HRESULT (*GetSendNote)(ITessalineOutcomes* self, uint32_t index, BSTR* note);
} ITessalineOutcomesVtbl;
struct ITessalineOutcomes {
    const ITessalineOutcomesVtbl* lpVtbl;
};

/* ITessalineMessages, the module's own interface on the control: a message as a mail reader
 * shows it (tessaline::MessageView), and the unique ids that GetMail leaves alone or deletes
 * unread, changed between calls. ViewMessage or ParseMessage makes the view that the GetView functions read,
 * until the next one; before the first, and after one that failed, they give E_UNEXPECTED. A
 * message is never refused for what it holds: the view reads the best it can, and its problems
 * say what was wrong. The view's text is UTF-8, one byte a unit like all of the control's text;
 * the raw message and the attachments' contents are their bytes, one a unit. Every [out]
 * pointer may be null, and that value is not given; strings are new, the caller's to free. A
 * failure's message (the control's own) is what GetMessagesFailure gives. The table only grows
 * at its end. */
#define TESSALINE_VIEW_FROM 0 /* the first mailbox of From: none or one */
#define TESSALINE_VIEW_TO 1
#define TESSALINE_VIEW_CC 2   /* group members are listed as mailboxes of their own */

typedef struct ITessalineMessages ITessalineMessages;
typedef struct ITessalineMessagesVtbl {
    HRESULT (*QueryInterface)(ITessalineMessages* self, const IID* riid, void** ppv);
    uint32_t (*AddRef)(ITessalineMessages* self);
    uint32_t (*Release)(ITessalineMessages* self);
    /* Message n (1 to recNumMess) of the last GetMail, as the server holds it (the table's own
     * copy, status line and dot-stuffing taken off); TESSALINE_E_OUTOFRANGE for a number the
     * table does not hold. */
    HRESULT (*ViewMessage)(ITessalineMessages* self, int32_t message);
    /* A message as a server holds it, CR LF or LF lines, one byte a unit (E_INVALIDARG for a unit
     * above 255). */
    HRESULT (*ParseMessage)(ITessalineMessages* self, BSTR message);
    /* The Subject, unfolded and decoded; the Message-ID without its angle brackets; the text a
     * reader shows (the first text/plain part, else the first HTML part as plain text; LF line
     * ends); the message itself. "" for what the message does not have. */
    HRESULT (*GetViewFields)(ITessalineMessages* self, BSTR* subject, BSTR* messageId, BSTR* text, BSTR* raw);
    /* The Date field as written, unfolded ("" when there is none); where it is a date, parsed
     * VARIANT_TRUE, the moment in seconds since 1970-01-01 UTC and the offset of the sender's zone
     * in minutes (the sender's wall clock is the moment plus the offset); else VARIANT_FALSE, 0, 0. */
    HRESULT (*GetViewDate)(ITessalineMessages* self, BSTR* text, VARIANT_BOOL* parsed, int64_t* unixSeconds,
                           int32_t* offsetMinutes);
    /* The mailboxes of TESSALINE_VIEW_FROM, _TO or _CC (E_INVALIDARG for another field), and each
     * one's display name ("" when it has none) and address; DISP_E_BADINDEX beyond the end. */
    HRESULT (*GetViewMailboxCount)(ITessalineMessages* self, int32_t field, uint32_t* count);
    HRESULT (*GetViewMailbox)(ITessalineMessages* self, int32_t field, uint32_t index, BSTR* name, BSTR* address);
    /* The parts that are files, in reading order: the file name ("" when the part names none),
     * the content type in lower case ("application/pdf") and the contents with their transfer
     * encoding undone; DISP_E_BADINDEX beyond the end. */
    HRESULT (*GetViewAttachmentCount)(ITessalineMessages* self, uint32_t* count);
    HRESULT (*GetViewAttachment)(ITessalineMessages* self, uint32_t index, BSTR* fileName, BSTR* contentType,
                                 BSTR* contents);
    /* What was wrong with the message, one sentence each; DISP_E_BADINDEX beyond the end. */
    HRESULT (*GetViewProblemCount)(ITessalineMessages* self, uint32_t* count);
    HRESULT (*GetViewProblem)(ITessalineMessages* self, uint32_t index, BSTR* problem);
    /* The unique ids that GetMail leaves alone from its next call on, at any time between calls:
     * asking VARIANT_FALSE: no UIDL (uids is not read); otherwise the ids in uids, separated by
     * blanks or line breaks, which no id holds ("" or null: every message is new, and the outcome
     * still carries the ids). The whole set is replaced, or nothing changes: E_INVALIDARG for an
     * id UIDL cannot list (as AddKnownUid), TESSALINE_E_BUSY while FlgBusy is true. */
    HRESULT (*SetKnownUids)(ITessalineMessages* self, VARIANT_BOOL asking, BSTR uids);
    /* The control's message for the last call of this interface that failed; "" after one that
     * did not. A new string, the caller's. */
    HRESULT (*GetMessagesFailure)(ITessalineMessages* self, BSTR* message);
    /* The ids that GetMail deletes without downloading (AddExpiredUid) from its next call on, at
     * any time between calls: the ids in uids, separated by blanks or line breaks ("" or null:
     * none). The whole set is replaced, or nothing changes: E_INVALIDARG for an id UIDL cannot
     * list, TESSALINE_E_BUSY while FlgBusy is true. */
    HRESULT (*SetExpiredUids)(ITessalineMessages* self, BSTR uids);
} ITessalineMessagesVtbl;
struct ITessalineMessages {
    const ITessalineMessagesVtbl* lpVtbl;
};

/* Identifiers. */
#define TESSALINE_PROGID "Tessaline.Qorvane"
#define TESSALINE_LIBID_TESSALINE_TEXT "{CC5F985E-4FF4-4EFD-9046-588092512E46}"
#define TESSALINE_CLSID_QORVANE_TEXT "{9AA07067-8E46-48E9-9D0E-8338D719021F}"
#define TESSALINE_IID_QORVANE_TEXT "{BFAD42DF-CCFC-4E6C-BAEF-5B4055155F1E}"
#define TESSALINE_DIID_QORVANE_EVENTS_TEXT "{5C149B09-6FD2-405B-9399-E10EE2CB7FA8}"
#define TESSALINE_IID_OPTIONS_TEXT "{A9707491-5EE9-45E0-AE26-77FE5853E6AB}"
#define TESSALINE_IID_OUTCOMES_TEXT "{D475B6CB-FCB2-4262-BFEA-CEDA4DA60B45}"
#define TESSALINE_IID_MESSAGES_TEXT "{ED737D6B-A920-45BE-8C0C-45C07FD79EB0}"

#define TESSALINE_DEFINE_GUID(function, d1, d2, d3, b0, b1, b2, b3, b4, b5, b6, b7) \
    static inline const GUID* function(void) {                                       \
        static const GUID id = {d1, d2, d3, {b0, b1, b2, b3, b4, b5, b6, b7}};         \
        return &id;                                                                   \
    }
/* The type library Tessaline. */
TESSALINE_DEFINE_GUID(TessalineLibidTessaline, 0xCC5F985E, 0x4FF4, 0x4EFD, 0x90, 0x46, 0x58, 0x80, 0x92, 0x51, 0x2E, 0x46)
/* The control class Qorvane. */
TESSALINE_DEFINE_GUID(TessalineClsidQorvane, 0x9AA07067, 0x8E46, 0x48E9, 0x9D, 0x0E, 0x83, 0x38, 0xD7, 0x19, 0x02, 0x1F)
/* _Qorvane, the default interface. */
TESSALINE_DEFINE_GUID(TessalineIidQorvane, 0xBFAD42DF, 0xCCFC, 0x4E6C, 0xBA, 0xEF, 0x5B, 0x40, 0x55, 0x15, 0x5F, 0x1E)
/* __Qorvane, the default source interface (no members). */
TESSALINE_DEFINE_GUID(TessalineDiidQorvaneEvents, 0x5C149B09, 0x6FD2, 0x405B, 0x93, 0x99, 0xE1, 0x0E, 0xE2, 0xCB, 0x7F, 0xA8)
/* ITessalineOptions and ITessalineOutcomes, the module's own interfaces on the control. */
TESSALINE_DEFINE_GUID(TessalineIidOptions, 0xA9707491, 0x5EE9, 0x45E0, 0xAE, 0x26, 0x77, 0xFE, 0x58, 0x53, 0xE6, 0xAB)
TESSALINE_DEFINE_GUID(TessalineIidOutcomes, 0xD475B6CB, 0xFCB2, 0x4262, 0xBF, 0xEA, 0xCE, 0xDA, 0x4D, 0xA6, 0x0B, 0x45)
/* ITessalineMessages, the decoded view and the known and expired ids between calls. */
TESSALINE_DEFINE_GUID(TessalineIidMessages, 0xED737D6B, 0xA920, 0x45BE, 0x8C, 0x0C, 0x45, 0xC0, 0x7F, 0xD7, 0x9E, 0xB0)
TESSALINE_DEFINE_GUID(TessalineIidNull, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)
TESSALINE_DEFINE_GUID(TessalineIidIUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0, 0, 0, 0, 0, 0, 0x46)
TESSALINE_DEFINE_GUID(TessalineIidIDispatch, 0x00020400, 0x0000, 0x0000, 0xC0, 0, 0, 0, 0, 0, 0, 0x46)
TESSALINE_DEFINE_GUID(TessalineIidIClassFactory, 0x00000001, 0x0000, 0x0000, 0xC0, 0, 0, 0, 0, 0, 0, 0x46)
TESSALINE_DEFINE_GUID(TessalineIidIConnectionPointContainer, 0xB196B284, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00,
                      0x34, 0x1D, 0x07)
TESSALINE_DEFINE_GUID(TessalineIidIConnectionPoint, 0xB196B286, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34,
                      0x1D, 0x07)

/* Dispatch ids of _Qorvane; 0x4003000C is assigned to nothing. */
#define TESSALINE_DISPID_LocalEmailAddress 0x40030000
#define TESSALINE_DISPID_RemoteEmailAddress 0x40030001
#define TESSALINE_DISPID_LocalPassword 0x40030002
#define TESSALINE_DISPID_recNumMess 0x40030003
#define TESSALINE_DISPID_recDate 0x40030004
#define TESSALINE_DISPID_recFrom 0x40030005
#define TESSALINE_DISPID_recSubject 0x40030006
#define TESSALINE_DISPID_recMessage 0x40030007
#define TESSALINE_DISPID_recCompleteMessage 0x40030008
#define TESSALINE_DISPID_sendSubject 0x40030009
#define TESSALINE_DISPID_sendMessage 0x4003000A
#define TESSALINE_DISPID_FlgBusy 0x4003000B
#define TESSALINE_DISPID_FlgDelete 0x4003000D
#define TESSALINE_DISPID_SendMail 0x60030001
#define TESSALINE_DISPID_GetMail 0x60030008
#define TESSALINE_DISPID_SetMessNum 0x6003000B

/* The exported functions, and their types for dlsym. */
HRESULT DllGetClassObject(const CLSID* rclsid, const IID* riid, void** ppv);
HRESULT DllCanUnloadNow(void);
HRESULT DllRegisterServer(void);
HRESULT DllUnregisterServer(void);
/* A new string of len units copied from s (len units left 0 when s is null); null when out of memory. */
BSTR SysAllocStringLen(const OLECHAR* s, uint32_t len);
void SysFreeString(BSTR s);       /* null is allowed */
uint32_t SysStringLen(BSTR s);    /* in units; 0 for null */
void VariantInit(VARIANT* v);     /* VT_EMPTY */
HRESULT VariantClear(VARIANT* v); /* frees what v owns (a string, an interface), then VT_EMPTY */
/* Dispatches the calling thread's pending events, socket events included, first waiting at most
 * this long (blocked, not spinning) for one; the controls of this thread released on another
 * thread are destroyed here. A host that waits for a send to end after SendMail calls it in its
 * loop, until ITessalineOutcomes::GetSendOutcome no longer gives TESSALINE_SEND_IN_PROGRESS
 * (FlgBusy stays true after a warning about a missing address, so a loop on it may never end). */
HRESULT TessalineProcessPendingEvents(uint32_t milliseconds);

typedef HRESULT (*TessalineDllGetClassObjectFn)(const CLSID*, const IID*, void**);
typedef HRESULT (*TessalineDllCanUnloadNowFn)(void);
typedef HRESULT (*TessalineDllRegisterServerFn)(void);
typedef HRESULT (*TessalineDllUnregisterServerFn)(void);
typedef BSTR (*TessalineSysAllocStringLenFn)(const OLECHAR*, uint32_t);
typedef void (*TessalineSysFreeStringFn)(BSTR);
typedef uint32_t (*TessalineSysStringLenFn)(BSTR);
typedef void (*TessalineVariantInitFn)(VARIANT*);
typedef HRESULT (*TessalineVariantClearFn)(VARIANT*);
typedef HRESULT (*TessalineProcessPendingEventsFn)(uint32_t);

#ifdef __cplusplus
}
#endif

#endif /* TESSALINE_AUTOMATION_H */
