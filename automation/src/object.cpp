#include "automation/src/object.hpp"

#include <tessaline/qorvane.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <variant>

#include "automation/src/boundary.hpp"
#include "automation/src/module.hpp"
#include "automation/src/values.hpp"
#include "socket/event_loop.hpp"

namespace tessaline::automation {
namespace {

using identity::Accessor;
using identity::Kind;
using identity::Member;

using FieldRef = std::variant<std::string*, Integer*, Boolean*, Variant*>;

// The property of the control that a dispatch id names.
FieldRef Field(Qorvane& q, std::int32_t dispid) {
    switch (dispid) {
        case 0x40030000: return &q.LocalEmailAddress;
        case 0x40030001: return &q.RemoteEmailAddress;
        case 0x40030002: return &q.LocalPassword;
        case 0x40030003: return &q.recNumMess;
        case 0x40030004: return &q.recDate;
        case 0x40030005: return &q.recFrom;
        case 0x40030006: return &q.recSubject;
        case 0x40030007: return &q.recMessage;
        case 0x40030008: return &q.recCompleteMessage;
        case 0x40030009: return &q.sendSubject;
        case 0x4003000A: return &q.sendMessage;
        case 0x4003000B: return &q.FlgBusy;
        case 0x4003000D: return &q.FlgDelete;
        default: throw std::logic_error("no property has the dispatch id " + std::to_string(dispid));
    }
}

class Control;
using DualFace = Face<TessalineQorvaneVtbl, Control>;
using ContainerFace = Face<IConnectionPointContainerVtbl, Control>;
using PointFace = Face<IConnectionPointVtbl, Control>;
using OptionsFace = Face<ITessalineOptionsVtbl, Control>;

extern const TessalineQorvaneVtbl kDualTable;
extern const IConnectionPointContainerVtbl kContainerTable;
extern const IConnectionPointVtbl kPointTable;
extern const ITessalineOptionsVtbl kOptionsTable;

class Control {
public:
    Control() : control_(std::make_unique<Qorvane>(settings_)) { Counts().objects.fetch_add(1); }
    ~Control() {
        for (auto& [cookie, sink] : sinks_) sink->lpVtbl->Release(sink);
        Counts().objects.fetch_sub(1);
    }
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    HRESULT QueryInterface(const IID* riid, void** ppv) {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (!riid) return E_POINTER;
        if (SameGuid(riid, TessalineIidIUnknown()) || SameGuid(riid, TessalineIidIDispatch()) ||
            SameGuid(riid, identity::kInterfaceId))
            *ppv = &dual_;
        else if (SameGuid(riid, TessalineIidIConnectionPointContainer()))
            *ppv = &container_;
        else if (SameGuid(riid, identity::kOptionsId))
            *ppv = &options_;
        else
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    std::uint32_t AddRef() { return references_.fetch_add(1) + 1; }
    std::uint32_t Release() {
        const std::uint32_t left = references_.fetch_sub(1) - 1;
        if (left == 0) delete this;
        return left;
    }

    // By a token, not a std::thread::id: a thread that begins after the creator has ended may
    // get the creator's id, and it is another thread all the same.
    bool OnOwnerThread() const { return net::ThisThreadToken() == owner_; }
    Qorvane& Ctl() { return *control_; }

    // Runs a call of the host's: RPC_E_WRONG_THREAD off the owner thread, every exception
    // turned into its HRESULT.
    template <typename Body>
    HRESULT Call(Failure& failure, Body&& body) {
        if (!OnOwnerThread()) return RPC_E_WRONG_THREAD;
        return Guard(failure, static_cast<Body&&>(body));
    }
    template <typename Body>
    HRESULT Call(Body&& body) {
        Failure ignored;
        return Call(ignored, static_cast<Body&&>(body));
    }

    void Get(const Member& m, VARIANT& out) {
        std::visit(
            [&](auto* field) {
                using T = std::remove_pointer_t<decltype(field)>;
                if constexpr (std::is_same_v<T, std::string>) PutText(*field, out);
                if constexpr (std::is_same_v<T, Integer>) PutInteger(*field, out);
                if constexpr (std::is_same_v<T, Boolean>) PutBoolean(field->Raw(), out);
                if constexpr (std::is_same_v<T, Variant>) PutVariant(*field, out);
            },
            Field(*control_, m.dispid));
    }

    // Stores a value given as a VARIANT, coerced to the property's type; nothing changes when it
    // cannot be.
    HRESULT Put(const Member& m, const VARIANT& value) {
        return std::visit(
            [&](auto* field) -> HRESULT {
                using T = std::remove_pointer_t<decltype(field)>;
                if constexpr (std::is_same_v<T, std::string>) return ToText(value, *field);
                if constexpr (std::is_same_v<T, Integer>) return ToInteger(value, *field);
                if constexpr (std::is_same_v<T, Variant>) return ToVariant(value, *field);
                if constexpr (std::is_same_v<T, Boolean>) {
                    std::int16_t raw = 0;
                    HRESULT hr = ToBoolean(value, raw);
                    if (hr == S_OK) *field = Boolean::FromRaw(raw);
                    return hr;
                }
            },
            Field(*control_, m.dispid));
    }

    // The three methods, by dispatch id.
    void Run(std::int32_t dispid, Integer messageNumber = 0) {
        used_ = true;
        if (dispid == 0x60030001) control_->SendMail();
        if (dispid == 0x60030008) control_->GetMail();
        if (dispid == 0x6003000B) control_->SetMessNum(messageNumber);
    }

    // The options are given to a control at its creation, so a change makes a new control with
    // the properties of the old one; only before any method has run, as the conversations'
    // state would otherwise be lost.
    template <typename Change>
    HRESULT Reconfigure(Change change) {
        if (used_) return E_UNEXPECTED;
        Options next = settings_;
        if (!change(next)) return E_INVALIDARG;
        auto fresh = std::make_unique<Qorvane>(next);
        for (const Member& m : identity::kMembers) {
            if (m.kind != Kind::property) continue;
            std::visit([&](auto* from) { *std::get<decltype(from)>(Field(*fresh, m.dispid)) = *from; },
                       Field(*control_, m.dispid));
        }
        control_ = std::move(fresh);
        settings_ = std::move(next);
        return S_OK;
    }

    HRESULT Advise(IUnknown* sink, std::uint32_t* cookie) {
        if (!sink || !cookie) return E_POINTER;
        *cookie = 0;
        void* connected = nullptr;
        if (sink->lpVtbl->QueryInterface(sink, TessalineDiidQorvaneEvents(), &connected) != S_OK &&
            sink->lpVtbl->QueryInterface(sink, TessalineIidIDispatch(), &connected) != S_OK)
            return CONNECT_E_CANNOTCONNECT;
        if (!connected) return CONNECT_E_CANNOTCONNECT;
        try {
            sinks_.emplace(nextCookie_, static_cast<IUnknown*>(connected));
        } catch (...) {
            static_cast<IUnknown*>(connected)->lpVtbl->Release(static_cast<IUnknown*>(connected));
            throw;
        }
        *cookie = nextCookie_++;
        return S_OK;
    }

    HRESULT Unadvise(std::uint32_t cookie) {
        auto found = sinks_.find(cookie);
        if (found == sinks_.end()) return CONNECT_E_NOCONNECTION;
        IUnknown* sink = found->second;
        sinks_.erase(found);
        sink->lpVtbl->Release(sink);
        return S_OK;
    }

    DualFace dual_{&kDualTable, this};
    ContainerFace container_{&kContainerTable, this};
    PointFace point_{&kPointTable, this};
    OptionsFace options_{&kOptionsTable, this};

private:
    std::atomic<std::uint32_t> references_{1};
    const std::uint64_t owner_ = net::ThisThreadToken();
    Options settings_;
    std::unique_ptr<Qorvane> control_;
    bool used_ = false;
    std::map<std::uint32_t, IUnknown*> sinks_;
    std::uint32_t nextCookie_ = 1;
};

Control& Of(TessalineQorvane* self) { return ObjectOf<Control, TessalineQorvaneVtbl>(self); }

// IUnknown, the same for every face of the object.
template <typename Interface, typename Table>
HRESULT QueryInterfaceOf(Interface* self, const IID* riid, void** ppv) {
    return ObjectOf<Control, Table>(self).QueryInterface(riid, ppv);
}
template <typename Interface, typename Table>
std::uint32_t AddRefOf(Interface* self) {
    return ObjectOf<Control, Table>(self).AddRef();
}
template <typename Interface, typename Table>
std::uint32_t ReleaseOf(Interface* self) {
    return ObjectOf<Control, Table>(self).Release();
}

// IDispatch.
HRESULT GetTypeInfoCount(TessalineQorvane* self, std::uint32_t* count) {
    return Of(self).Call([&] {
        if (!count) return E_POINTER;
        *count = 0;
        return S_OK;
    });
}

HRESULT GetTypeInfo(TessalineQorvane* self, std::uint32_t, LCID, void** info) {
    return Of(self).Call([&] {
        if (info) *info = nullptr;
        return E_NOTIMPL;
    });
}

// A name as GetIDsOfNames receives it: units up to the first 0; nothing when one is above 255.
std::optional<std::string> NameOf(const OLECHAR* name) {
    std::string out;
    for (; name && *name; ++name) {
        if (*name > 255) return std::nullopt;
        out += static_cast<char>(*name);
    }
    return out;
}

HRESULT GetIDsOfNames(TessalineQorvane* self, const IID* riid, OLECHAR** names, std::uint32_t count, LCID,
                      DISPID* ids) {
    return Of(self).Call([&] {
        if (!names || !ids) return E_POINTER;
        if (riid && !SameGuid(riid, TessalineIidNull())) return DISP_E_UNKNOWNINTERFACE;
        if (count == 0) return S_OK;
        const std::optional<std::string> name = NameOf(names[0]);
        const Member* member = name ? identity::FindMember(*name) : nullptr;
        HRESULT hr = S_OK;
        ids[0] = member ? member->dispid : DISPID_UNKNOWN;
        if (!member) hr = DISP_E_UNKNOWNNAME;
        // The names after the first are the member's parameters, numbered from 0.
        for (std::uint32_t i = 1; i < count; ++i) {
            const std::optional<std::string> parameter = NameOf(names[i]);
            const bool known = member && i == 1 && parameter && !member->parameter.empty() &&
                               identity::SameNameIgnoringCase(*parameter, member->parameter);
            ids[i] = known ? 0 : DISPID_UNKNOWN;
            if (!known) hr = DISP_E_UNKNOWNNAME;
        }
        return hr;
    });
}

HRESULT InvokeProperty(Control& c, const Member& m, std::uint16_t flags, const DISPPARAMS& p, VARIANT* result,
                       std::uint32_t* argError) {
    if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
        if ((flags & DISPATCH_PROPERTYPUTREF) && !(m.accessors & Accessor::set)) return DISP_E_MEMBERNOTFOUND;
        if (p.cNamedArgs != 1 || p.rgdispidNamedArgs[0] != DISPID_PROPERTYPUT) return DISP_E_PARAMNOTFOUND;
        if (p.cArgs != 1) return DISP_E_BADPARAMCOUNT;
        HRESULT hr = c.Put(m, p.rgvarg[0]);
        if (hr != S_OK && argError) *argError = 0;
        return hr;
    }
    if (!(flags & (DISPATCH_PROPERTYGET | DISPATCH_METHOD))) return DISP_E_MEMBERNOTFOUND;
    if (p.cNamedArgs) return DISP_E_NONAMEDARGS;
    if (p.cArgs) return DISP_E_BADPARAMCOUNT;
    if (result) c.Get(m, *result);
    return S_OK;
}

HRESULT InvokeMethod(Control& c, const Member& m, std::uint16_t flags, const DISPPARAMS& p, VARIANT* result,
                     std::uint32_t* argError) {
    if (!(flags & DISPATCH_METHOD)) return DISP_E_MEMBERNOTFOUND;
    const std::uint32_t wanted = m.parameter.empty() ? 0 : 1;
    if (p.cNamedArgs) {
        if (wanted == 0) return DISP_E_NONAMEDARGS;
        if (p.cNamedArgs != 1 || p.rgdispidNamedArgs[0] != 0) return DISP_E_PARAMNOTFOUND;
    }
    if (p.cArgs != wanted) return DISP_E_BADPARAMCOUNT;
    Integer number = 0;
    if (wanted) {
        // By reference in the interface, but the value is only read: the caller's stays as it is.
        if (HRESULT hr = ToInteger(p.rgvarg[0], number); hr != S_OK) {
            if (argError) *argError = 0;
            return hr;
        }
    }
    c.Run(m.dispid, number);
    if (result) VariantInit(result);
    return S_OK;
}

HRESULT Invoke(TessalineQorvane* self, DISPID dispid, const IID* riid, LCID, std::uint16_t flags,
               DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception, std::uint32_t* argError) {
    Control& c = Of(self);
    Failure failure;
    HRESULT hr = c.Call(failure, [&] {
        if (riid && !SameGuid(riid, TessalineIidNull())) return DISP_E_UNKNOWNINTERFACE;
        const Member* m = identity::FindMember(dispid);
        if (!m) return DISP_E_MEMBERNOTFOUND;
        const DISPPARAMS none{};
        const DISPPARAMS& p = params ? *params : none;
        if ((p.cArgs && !p.rgvarg) || (p.cNamedArgs && !p.rgdispidNamedArgs)) return E_POINTER;
        if (p.cNamedArgs > p.cArgs) return DISP_E_BADPARAMCOUNT;
        return m->kind == Kind::property ? InvokeProperty(c, *m, flags, p, result, argError)
                                         : InvokeMethod(c, *m, flags, p, result, argError);
    });
    // The control's own failures travel as an exception where the caller takes one.
    if (failure.fromControl && exception && FillExceptionInfo(failure, *exception)) return DISP_E_EXCEPTION;
    return hr;
}

// The accessors of the dual interface, by dispatch id.
template <std::int32_t Id>
HRESULT GetString(TessalineQorvane* self, BSTR* out) {
    return Of(self).Call([&] {
        if (!out) return E_POINTER;
        *out = NewString(*std::get<std::string*>(Field(Of(self).Ctl(), Id)));
        return S_OK;
    });
}
template <std::int32_t Id>
HRESULT PutString(TessalineQorvane* self, BSTR value) {
    return Of(self).Call([&] {
        return ReadString(value, *std::get<std::string*>(Field(Of(self).Ctl(), Id))) ? S_OK : E_INVALIDARG;
    });
}
template <std::int32_t Id>
HRESULT GetInteger(TessalineQorvane* self, std::int16_t* out) {
    return Of(self).Call([&] {
        if (!out) return E_POINTER;
        *out = *std::get<Integer*>(Field(Of(self).Ctl(), Id));
        return S_OK;
    });
}
template <std::int32_t Id>
HRESULT PutInteger(TessalineQorvane* self, std::int16_t value) {
    return Of(self).Call([&] {
        *std::get<Integer*>(Field(Of(self).Ctl(), Id)) = value;
        return S_OK;
    });
}
template <std::int32_t Id>
HRESULT GetBoolean(TessalineQorvane* self, VARIANT_BOOL* out) {
    return Of(self).Call([&] {
        if (!out) return E_POINTER;
        *out = std::get<Boolean*>(Field(Of(self).Ctl(), Id))->Raw();
        return S_OK;
    });
}
template <std::int32_t Id>
HRESULT PutBoolean(TessalineQorvane* self, VARIANT_BOOL value) {
    return Of(self).Call([&] {
        *std::get<Boolean*>(Field(Of(self).Ctl(), Id)) = Boolean::FromRaw(value);
        return S_OK;
    });
}
template <std::int32_t Id>
HRESULT GetVariant(TessalineQorvane* self, VARIANT* out) {
    return Of(self).Call([&] {
        if (!out) return E_POINTER;
        PutVariant(*std::get<Variant*>(Field(Of(self).Ctl(), Id)), *out);
        return S_OK;
    });
}
// Let and set alike: the control's variant holds a string or nothing, never an object.
template <std::int32_t Id>
HRESULT PutVariantValue(TessalineQorvane* self, VARIANT value) {
    return Of(self).Call([&] {
        return ToVariant(value, *std::get<Variant*>(Field(Of(self).Ctl(), Id))) == S_OK ? S_OK : E_INVALIDARG;
    });
}

template <std::int32_t Id>
HRESULT Method(TessalineQorvane* self) {
    return Of(self).Call([&] {
        Of(self).Run(Id);
        return S_OK;
    });
}
HRESULT SetMessNum(TessalineQorvane* self, std::int16_t* number) {
    return Of(self).Call([&] {
        if (!number) return E_POINTER;
        Of(self).Run(0x6003000B, *number);
        return S_OK;
    });
}

// The connection point of the source interface, and its container.
HRESULT EnumConnectionPoints(IConnectionPointContainer* self, void** out) {
    return ObjectOf<Control, IConnectionPointContainerVtbl>(self).Call([&] {
        if (out) *out = nullptr;
        return E_NOTIMPL;
    });
}
HRESULT FindConnectionPoint(IConnectionPointContainer* self, const IID* riid, IConnectionPoint** out) {
    Control& c = ObjectOf<Control, IConnectionPointContainerVtbl>(self);
    return c.Call([&] {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (!riid) return E_POINTER;
        if (!SameGuid(riid, identity::kEventsId)) return CONNECT_E_NOCONNECTION;
        c.AddRef();
        *out = reinterpret_cast<IConnectionPoint*>(&c.point_);
        return S_OK;
    });
}
HRESULT GetConnectionInterface(IConnectionPoint* self, IID* out) {
    return ObjectOf<Control, IConnectionPointVtbl>(self).Call([&] {
        if (!out) return E_POINTER;
        *out = *TessalineDiidQorvaneEvents();
        return S_OK;
    });
}
HRESULT GetConnectionPointContainer(IConnectionPoint* self, IConnectionPointContainer** out) {
    Control& c = ObjectOf<Control, IConnectionPointVtbl>(self);
    return c.Call([&] {
        if (!out) return E_POINTER;
        c.AddRef();
        *out = reinterpret_cast<IConnectionPointContainer*>(&c.container_);
        return S_OK;
    });
}
HRESULT Advise(IConnectionPoint* self, IUnknown* sink, std::uint32_t* cookie) {
    Control& c = ObjectOf<Control, IConnectionPointVtbl>(self);
    return c.Call([&] { return c.Advise(sink, cookie); });
}
HRESULT Unadvise(IConnectionPoint* self, std::uint32_t cookie) {
    Control& c = ObjectOf<Control, IConnectionPointVtbl>(self);
    return c.Call([&] { return c.Unadvise(cookie); });
}
HRESULT EnumConnections(IConnectionPoint* self, void** out) {
    return ObjectOf<Control, IConnectionPointVtbl>(self).Call([&] {
        if (out) *out = nullptr;
        return E_NOTIMPL;
    });
}

// ITessalineOptions.
HRESULT SetTimeout(ITessalineOptions* self, std::uint32_t milliseconds) {
    Control& c = ObjectOf<Control, ITessalineOptionsVtbl>(self);
    return c.Call([&] {
        return c.Reconfigure([&](Options& o) {
            o.timeout = std::chrono::milliseconds(milliseconds);
            return milliseconds > 0;
        });
    });
}
HRESULT AddRoute(ITessalineOptions* self, BSTR text) {
    Control& c = ObjectOf<Control, ITessalineOptionsVtbl>(self);
    return c.Call([&] {
        std::string route;
        if (!ReadString(text, route)) return E_INVALIDARG;
        return c.Reconfigure([&](Options& o) {
            std::optional<Route> parsed = Route::Parse(route);
            if (parsed) o.routes.push_back(*parsed);
            return parsed.has_value();
        });
    });
}

constexpr std::int32_t kLocalEmailAddress = 0x40030000, kRemoteEmailAddress = 0x40030001, kLocalPassword = 0x40030002,
                       kRecNumMess = 0x40030003, kRecDate = 0x40030004, kRecFrom = 0x40030005,
                       kRecSubject = 0x40030006, kRecMessage = 0x40030007, kRecCompleteMessage = 0x40030008,
                       kSendSubject = 0x40030009, kSendMessage = 0x4003000A, kFlgBusy = 0x4003000B,
                       kFlgDelete = 0x4003000D;

const TessalineQorvaneVtbl kDualTable = {
    QueryInterfaceOf<TessalineQorvane, TessalineQorvaneVtbl>,
    AddRefOf<TessalineQorvane, TessalineQorvaneVtbl>,
    ReleaseOf<TessalineQorvane, TessalineQorvaneVtbl>,
    GetTypeInfoCount,
    GetTypeInfo,
    GetIDsOfNames,
    Invoke,
    GetString<kLocalEmailAddress>, PutString<kLocalEmailAddress>,
    GetString<kRemoteEmailAddress>, PutString<kRemoteEmailAddress>,
    GetString<kLocalPassword>, PutString<kLocalPassword>,
    GetInteger<kRecNumMess>, PutInteger<kRecNumMess>,
    GetString<kRecDate>, PutString<kRecDate>,
    GetString<kRecFrom>, PutString<kRecFrom>,
    GetString<kRecSubject>, PutString<kRecSubject>,
    GetString<kRecMessage>, PutString<kRecMessage>,
    GetVariant<kRecCompleteMessage>, PutVariantValue<kRecCompleteMessage>, PutVariantValue<kRecCompleteMessage>,
    GetString<kSendSubject>, PutString<kSendSubject>,
    GetString<kSendMessage>, PutString<kSendMessage>,
    GetBoolean<kFlgBusy>, PutBoolean<kFlgBusy>,
    GetBoolean<kFlgDelete>, PutBoolean<kFlgDelete>,
    Method<0x60030001>,
    Method<0x60030008>,
    SetMessNum,
};

const IConnectionPointContainerVtbl kContainerTable = {
    QueryInterfaceOf<IConnectionPointContainer, IConnectionPointContainerVtbl>,
    AddRefOf<IConnectionPointContainer, IConnectionPointContainerVtbl>,
    ReleaseOf<IConnectionPointContainer, IConnectionPointContainerVtbl>,
    EnumConnectionPoints,
    FindConnectionPoint,
};

// The connection point is a part of the object: its references are the object's, and it
// answers QueryInterface for IConnectionPoint only besides IUnknown.
HRESULT PointQueryInterface(IConnectionPoint* self, const IID* riid, void** ppv) {
    Control& c = ObjectOf<Control, IConnectionPointVtbl>(self);
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!riid) return E_POINTER;
    if (SameGuid(riid, TessalineIidIUnknown())) return c.QueryInterface(riid, ppv);
    if (!SameGuid(riid, TessalineIidIConnectionPoint())) return E_NOINTERFACE;
    c.AddRef();
    *ppv = self;
    return S_OK;
}

const IConnectionPointVtbl kPointTable = {
    PointQueryInterface,
    AddRefOf<IConnectionPoint, IConnectionPointVtbl>,
    ReleaseOf<IConnectionPoint, IConnectionPointVtbl>,
    GetConnectionInterface,
    GetConnectionPointContainer,
    Advise,
    Unadvise,
    EnumConnections,
};

const ITessalineOptionsVtbl kOptionsTable = {
    QueryInterfaceOf<ITessalineOptions, ITessalineOptionsVtbl>,
    AddRefOf<ITessalineOptions, ITessalineOptionsVtbl>,
    ReleaseOf<ITessalineOptions, ITessalineOptionsVtbl>,
    SetTimeout,
    AddRoute,
};

}  // namespace

HRESULT CreateControl(const IID* riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    return Guard([&] {
        auto* control = new Control();
        HRESULT hr = control->QueryInterface(riid, ppv);
        control->Release();  // the query's reference is the caller's; a failed query frees it
        return hr;
    });
}

}  // namespace tessaline::automation
