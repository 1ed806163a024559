/*
 * Implements the automation object: one reference-counted Control wraps a Qorvane and shows C
 * callers several interfaces, each a Face whose function table leads back to the same Control.
 * Apart from the IUnknown functions, a call finds its Control through the face, is refused off the
 * owner thread, and then runs under Guard, which turns exceptions into HRESULTs. Options can
 * change only before the first method or server check has run, because each change builds a new
 * Qorvane and copies the properties over; message fields, uid lists and the token can still change
 * later. Outcomes and message views are read back as strings and numbers handed to the caller. A
 * Control whose last reference goes on another thread is queued in its OwnerThread, and the
 * creating thread deletes it.
 */
#include "automation/src/object.hpp"

#include <tessaline/qorvane.hpp>

#include <asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <variant>
#include <vector>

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
    // The single map from dispatch id to property, used by Invoke, by the typed accessors and by
    // Reconfigure's copying. The alternative held in the result tells the property's type. An id
    // without a case, such as 0x4003000C, throws a logic_error, which Guard turns into
    // E_UNEXPECTED. The pointer leads into the given Qorvane, so it must not be kept across a
    // Reconfigure, which destroys that Qorvane.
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

// Overwrites a secret before its memory is let go of.
void Wipe(std::string& secret) {
    std::fill(secret.begin(), secret.end(), '\0');
    secret.clear();
}

// The options of a new control: defaults, with the OAuth 2.0 token read from where the host
// sets it.
Options AskingFor(const std::shared_ptr<std::string>& token) {
    // The callback holds the shared pointer, not the text, so it returns whatever the string holds
    // at the time of the call. SetToken can therefore replace the token in place, and copies of
    // these options made by Reconfigure go on reading the same string.
    Options o;
    o.oauth2Token = [token] { return *token; };
    return o;
}

// Declared ahead because the face types and OwnerThread name Control before it is defined. Each
// alias pairs one interface's function table with Control; code that recovers the object with
// ObjectOf has to name the same table type as the face the pointer came from, since the cast does
// not check it.
class Control;
using DualFace = Face<TessalineQorvaneVtbl, Control>;
using ContainerFace = Face<IConnectionPointContainerVtbl, Control>;
using PointFace = Face<IConnectionPointVtbl, Control>;
using OptionsFace = Face<ITessalineOptionsVtbl, Control>;
using OutcomesFace = Face<ITessalineOutcomesVtbl, Control>;
using MessagesFace = Face<ITessalineMessagesVtbl, Control>;

// The tables are defined at the end, after the functions they list, and those functions need the
// complete Control, which in turn needs the tables' addresses for its faces. The extern
// declarations break that circle; without extern, a const object would have to be initialised
// here.
extern const TessalineQorvaneVtbl kDualTable;
extern const IConnectionPointContainerVtbl kContainerTable;
extern const IConnectionPointVtbl kPointTable;
extern const ITessalineOptionsVtbl kOptionsTable;
extern const ITessalineOutcomesVtbl kOutcomesTable;
extern const ITessalineMessagesVtbl kMessagesTable;

// The thread that creates controls, as the controls see it. A control is destroyed on its own
// thread only, while that thread runs: one whose last reference goes on another thread waits
// here, and its thread destroys it in its loop (woken for that), at its next creation of a
// control, or as the thread ends. Once the thread has ended, whoever lets go last destroys it.
class OwnerThread : public std::enable_shared_from_this<OwnerThread> {
public:
    // The calling thread's, made on its first control.
    static std::shared_ptr<OwnerThread> Current();

    // On another thread: keeps the control for its own thread and wakes that thread's loop;
    // false when the thread has ended, and the caller destroys the control itself.
    bool Adopt(Control* control);
    // On the owner thread: destroys the controls let go elsewhere.
    void DestroyAdopted();

private:
    // Run once by the thread's holder as the thread ends; afterwards Adopt refuses new controls.
    void End();

    // Guards ended_ and adopted_, which other threads reach through Adopt. Deciding that the
    // thread still runs and queuing the control happen under one lock, so a control cannot slip
    // into the queue after End has emptied it.
    std::mutex mutex_;
    bool ended_ = false;
    std::vector<Control*> adopted_;
    // Weak, so that a control kept alive by another thread, which holds its OwnerThread, does not
    // keep the ended thread's event loop alive as well. Set once by the holder, before the
    // OwnerThread is handed out.
    std::weak_ptr<net::EventLoop> loop_;
};

// The object behind all the faces. It owns the Qorvane, the options that Qorvane was made from,
// the sinks and the last message view. Apart from the reference count, its state has no lock: Call
// and CallMessages keep other threads out instead, so a new entry point has to go through one of
// them or check OnOwnerThread itself.
class Control {
public:
    // The members are initialised in the order of their declaration, so settings_ exists by the
    // time control_ is built from it. The object is counted only in the body: if the Qorvane
    // constructor throws, the destructor does not run, and a count added earlier would never be
    // taken back.
    Control() : thread_(OwnerThread::Current()), control_(std::make_unique<Qorvane>(settings_)) {
        Counts().objects.fetch_add(1);
    }
    // Each sink in the map carries the reference that Advise got from QueryInterface, and it is
    // given back here for the sinks the host never unadvised. Release runs the host's code, which
    // is one reason why the destruction belongs on the owner thread.
    ~Control() {
        for (auto& [cookie, sink] : sinks_) sink->lpVtbl->Release(sink);
        Wipe(*token_);
        Counts().objects.fetch_sub(1);
    }
    // Each face stores this object's address, and interface pointers are addresses of its members,
    // so a copy would have faces that answer for the original.
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    // Runs on whatever thread calls it, without Guard. Both IUnknown and IDispatch give the dual
    // face, whichever face was asked, so a host comparing IUnknown pointers sees one object, as
    // COM requires. *ppv is nulled before the search, so an unknown id leaves null and adds no
    // reference. The connection point is not among the answers: it is reached through
    // FindConnectionPoint.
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
        else if (SameGuid(riid, TessalineIidOutcomes()))
            *ppv = &outcomes_;
        else if (SameGuid(riid, TessalineIidMessages()))
            *ppv = &messages_;
        else
            return E_NOINTERFACE;
        // Reached only when a face was found; the new reference belongs to the caller.
        AddRef();
        return S_OK;
    }
    std::uint32_t AddRef() { return references_.fetch_add(1) + 1; }
    std::uint32_t Release() {
        const std::uint32_t left = references_.fetch_sub(1) - 1;
        // On the owner thread the object is deleted at once. Elsewhere Adopt queues it, and from
        // that moment the owner may delete it, so nothing after this line may touch a member; the
        // return value is a local for that reason. When Adopt returns false the owner thread has
        // ended, and the deletion happens here.
        if (left == 0 && (OnOwnerThread() || !thread_->Adopt(this))) delete this;
        return left;
    }

    // By a token, not a std::thread::id: a thread that begins after the creator has ended may
    // get the creator's id, and it is another thread all the same.
    bool OnOwnerThread() const { return net::ThisThreadToken() == owner_; }
    // Fetch this anew in each call: Reconfigure replaces the Qorvane, and a reference kept from
    // before would dangle.
    Qorvane& Ctl() { return *control_; }

    // Runs a call of the host's: RPC_E_WRONG_THREAD off the owner thread, every exception
    // turned into its HRESULT.
    template <typename Body>
    HRESULT Call(Failure& failure, Body&& body) {
        // Checked before Guard, so a call on the wrong thread leaves failure at its defaults.
        // Invoke then returns RPC_E_WRONG_THREAD as it stands and fills no EXCEPINFO.
        if (!OnOwnerThread()) return RPC_E_WRONG_THREAD;
        return Guard(failure, static_cast<Body&&>(body));
    }
    template <typename Body>
    HRESULT Call(Body&& body) {
        Failure ignored;
        return Call(ignored, static_cast<Body&&>(body));
    }

    // Reads a property for Invoke. Field picks the member and the visit picks the conversion by
    // its type; with if constexpr only the matching line is compiled for each type, as the other
    // conversions would not accept that field.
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
                    // The number is converted into a local first and becomes a Boolean through
                    // FromRaw only on S_OK, so a value that cannot be converted leaves the
                    // property as it was.
                    std::int16_t raw = 0;
                    HRESULT hr = ToBoolean(value, raw);
                    if (hr == S_OK) *field = Boolean::FromRaw(raw);
                    return hr;
                }
            },
            Field(*control_, m.dispid));
    }

    // The server check, of the module's own interface: once it has started, the control is in
    // use (a check refused before it started leaves the options open).
    void CheckServers() {
        control_->CheckServers();
        used_ = true;
    }

    // The three methods, by dispatch id.
    void Run(std::int32_t dispid, Integer messageNumber = 0) {
        // Set before the method starts, unlike in CheckServers: a SendMail or GetMail that throws
        // has still used the control, and the options stay closed from then on. An id that matches
        // none of the three lines would do nothing but set this flag, so callers pass only the ids
        // of methods.
        used_ = true;
        if (dispid == 0x60030001) control_->SendMail();
        if (dispid == 0x60030008) control_->GetMail();
        if (dispid == 0x6003000B) control_->SetMessNum(messageNumber);
    }

    // The options are given to a control at its creation, so a change makes a new control with
    // the properties of the old one; only before any method has run, as the conversations'
    // state would otherwise be lost. change gives the reason it refuses the value, "" when it
    // takes it; the new control may refuse the options too (Options are checked at creation).
    template <typename Change>
    HRESULT Reconfigure(Change change) {
        // Comes first, so that after use neither the options nor the stored refusal are touched
        // and change is not called at all.
        if (used_) return E_UNEXPECTED;
        refusal_.clear();
        // change works on a copy. A change that has altered some fields and then refuses leaves no
        // trace, because the copy is dropped and both settings_ and control_ still hold the
        // earlier state.
        Options next = settings_;
        if (std::string why = change(next); !why.empty()) {
            refusal_ = std::move(why);
            return E_INVALIDARG;
        }
        std::unique_ptr<Qorvane> fresh;
        // The Qorvane constructor checks the options as a whole. Its message is kept for
        // GetRefusal, and the exception goes on to Guard, which makes the scode from it. At this
        // point the old control is still in place and keeps serving.
        try {
            fresh = std::make_unique<Qorvane>(next);
        } catch (const Error& e) {
            refusal_ = e.what();
            throw;
        }
        // The new Qorvane starts with its own property values, so what the host has already set is
        // carried over one property at a time. The same dispatch id gives the same type on both
        // sides, which is why std::get with the source's pointer type finds its match. Methods
        // among the members have no field and are passed over.
        for (const Member& m : identity::kMembers) {
            if (m.kind != Kind::property) continue;
            std::visit([&](auto* from) { *std::get<decltype(from)>(Field(*fresh, m.dispid)) = *from; },
                       Field(*control_, m.dispid));
        }
        // The swap comes last, after everything that may refuse or throw, so control_ and
        // settings_ change together or not at all. The sinks, the view and the token belong to
        // this object and not to the Qorvane, and so they outlast the change.
        control_ = std::move(fresh);
        settings_ = std::move(next);
        return S_OK;
    }
    const std::string& Refusal() const { return refusal_; }

    // The recipients and the reply fields change between sends too: before the first call they
    // are options like the others, afterwards the control takes them by its setters.
    template <typename Change>
    HRESULT ChangeMessageFields(Change change) {
        // Before the first use the fields take the same road as the other options. Reconfigure
        // would refuse afterwards, so the rest of this method hands the changed fields to the
        // running control instead.
        if (!used_) return Reconfigure(change);
        refusal_.clear();
        Options next = settings_;
        if (std::string why = change(next); !why.empty()) {
            refusal_ = std::move(why);
            return E_INVALIDARG;
        }
        // The setters take whole lists, not single additions. If settings_ holds one Cc and the
        // host adds a second, next.cc has two entries, and SetRecipients receives both together
        // with the unchanged To and Bcc lists.
        try {
            control_->SetRecipients(next.alsoTo, next.cc, next.bcc);
            control_->SetReplyFields(next.messageId, next.inReplyTo, next.references);
        } catch (const Error& e) {
            refusal_ = e.what();
            throw;
        }
        // Kept up to date even though no control will be made from it again: the next change
        // starts from this copy, and a field missing here would be dropped from the lists passed
        // then.
        settings_ = std::move(next);
        return S_OK;
    }

    // The delivery target, of which a control has one at most: the control holds only a
    // function, so the object keeps what the target is, to name it when a second one comes.
    // change gives the reason it refuses the value, as for Reconfigure.
    template <typename Change>
    HRESULT SetDelivery(std::string target, Change change) {
        // The test for an existing target sits inside the change, so it comes after Reconfigure's
        // check for use, and its text ends up in refusal_ for GetRefusal. It also comes before
        // change is called: a second target is refused as the second even when its own name is
        // faulty.
        const HRESULT hr = Reconfigure([&](Options& o) -> std::string {
            if (!delivery_.empty())
                return target + " was not taken: the control delivers to " + delivery_ +
                       " already, and to one target only";
            return change(o);
        });
        // Recorded only once the new control exists. If the options are refused or the constructor
        // throws, delivery_ stays empty and the host can try another target.
        if (hr == S_OK) delivery_ = std::move(target);
        return hr;
    }

    // The OAuth 2.0 token is read by the control as each method starts, so unlike the options
    // it changes at any time and makes no new control.
    HRESULT SetToken(BSTR value) {
        // Read into a local first, so a token that is not 8-bit text is refused while the earlier
        // token stays in force. There is no check of used_ here: the string is changed in place,
        // and the control's callback finds the new text at its next call.
        std::string text;
        if (!ReadString(value, text)) {
            refusal_ = "the OAuth 2.0 token is not 8-bit text: a character above U+00FF";
            return E_INVALIDARG;
        }
        refusal_.clear();
        Wipe(*token_);
        *token_ = std::move(text);
        Wipe(text);
        return S_OK;
    }

    // A call of ITessalineMessages: as Call, and what failed is kept for GetMessagesFailure
    // (the control's message, or the reason given in `refusal`).
    template <typename Body>
    HRESULT CallMessages(Body&& body) {
        if (!OnOwnerThread()) return RPC_E_WRONG_THREAD;
        Failure failure;
        std::string refusal;
        // body may write its own reason into refusal, while an exception of the control brings its
        // message in failure.description. Both are fresh for each call, so a reason cannot carry
        // over from an earlier one.
        const HRESULT hr = Guard(failure, [&] { return body(refusal); });
        // Success clears the stored text, a successful getter included, so the host has to ask for
        // the failure before its next call of this interface. For a control error the control's
        // message is taken, otherwise the body's reason, which is empty where the body returned a
        // bare code such as DISP_E_BADINDEX.
        messagesFailure_ = hr == S_OK ? std::string() : failure.fromControl ? std::move(failure.description) : std::move(refusal);
        return hr;
    }
    const std::string& MessagesFailure() const { return messagesFailure_; }

    // The view the GetView functions read; empty before the first and after one that failed.
    std::optional<MessageView>& View() { return view_; }

    // Between calls: the control takes the ids (or refuses while busy), and a control made anew
    // for a later option keeps them.
    void SetKnownUids(std::optional<std::set<std::string>> uids) {
        // The control is asked first and by copy. If it throws because it is busy, settings_ is
        // not touched, and the two go on agreeing about the ids.
        control_->SetKnownUids(uids);
        settings_.knownUids = std::move(uids);
    }
    void SetExpiredUids(std::set<std::string> uids) {
        // The same order as for the known ids: the control accepts the set before it is recorded
        // for a control made later.
        control_->SetExpiredUids(uids);
        settings_.expiredUids = std::move(uids);
    }

    // Connects a host's sink and gives back the cookie by which Unadvise finds it. *cookie is 0
    // until the sink has been stored, and the cookies count up from 1, so a failed call does not
    // leave a number that looks like a connection.
    HRESULT Advise(IUnknown* sink, std::uint32_t* cookie) {
        if (!sink || !cookie) return E_POINTER;
        *cookie = 0;
        void* connected = nullptr;
        // A sink may answer for the event interface itself or only for IDispatch, so the second
        // question is asked only when the first fails. The successful QueryInterface has added a
        // reference, and that one is what sinks_ keeps; the caller's own reference to sink is left
        // alone.
        if (sink->lpVtbl->QueryInterface(sink, TessalineDiidQorvaneEvents(), &connected) != S_OK &&
            sink->lpVtbl->QueryInterface(sink, TessalineIidIDispatch(), &connected) != S_OK)
            return CONNECT_E_CANNOTCONNECT;
        if (!connected) return CONNECT_E_CANNOTCONNECT;
        // Inserting may run out of memory. The reference just gained has no owner yet, so it is
        // given back before the exception goes on to Guard, which returns E_OUTOFMEMORY.
        try {
            sinks_.emplace(nextCookie_, static_cast<IUnknown*>(connected));
        } catch (...) {
            static_cast<IUnknown*>(connected)->lpVtbl->Release(static_cast<IUnknown*>(connected));
            throw;
        }
        *cookie = nextCookie_++;
        return S_OK;
    }

    // A cookie that is not in the map, including one already unadvised, gives
    // CONNECT_E_NOCONNECTION and releases nothing, so a second Unadvise with the same cookie does
    // not drop a second reference.
    HRESULT Unadvise(std::uint32_t cookie) {
        auto found = sinks_.find(cookie);
        if (found == sinks_.end()) return CONNECT_E_NOCONNECTION;
        IUnknown* sink = found->second;
        // Taken out of the map before Release, because Release runs the host's code: a call coming
        // back into this object must not find a sink whose reference is already being given up.
        sinks_.erase(found);
        sink->lpVtbl->Release(sink);
        return S_OK;
    }

    // Public because the connection point functions hand out the addresses of point_ and
    // container_ directly. An interface pointer is the address of one of these members, so it
    // stays valid exactly as long as the object lives, and each pointer given out needs a
    // reference to go with it.
    DualFace dual_{&kDualTable, this};
    ContainerFace container_{&kContainerTable, this};
    PointFace point_{&kPointTable, this};
    OptionsFace options_{&kOptionsTable, this};
    OutcomesFace outcomes_{&kOutcomesTable, this};
    MessagesFace messages_{&kMessagesTable, this};

private:
    // Starts at 1 for the creator. In CreateControl a successful QueryInterface raises it to 2 and
    // the creator's Release brings it back to 1, the caller's; after a failed query the same
    // Release brings it to 0 and the object goes.
    std::atomic<std::uint32_t> references_{1};
    // Taken while constructing, so the thread that creates the control is the one that may call
    // it. It is constant, and other threads can therefore read it in OnOwnerThread without a lock.
    const std::uint64_t owner_ = net::ThisThreadToken();
    const std::shared_ptr<OwnerThread> thread_;
    // Shared with the control's callback, which may outlive this object in a copy of Options.
    const std::shared_ptr<std::string> token_ = std::make_shared<std::string>();
    // Declared after token_, which it needs, and before control_, which is built from it. Moving
    // one of these declarations would change the order of initialisation, whatever the
    // constructor's list says.
    Options settings_ = AskingFor(token_);
    std::unique_ptr<Qorvane> control_;
    // Goes from false to true at the first method or started check and is not set back; it closes
    // Reconfigure and sends the message fields through the control's setters.
    bool used_ = false;
    std::string refusal_;  // the control's message for the last option refused
    std::string delivery_;  // the delivery target, named; "" while there is none
    std::optional<MessageView> view_;
    std::string messagesFailure_;  // why the last call of ITessalineMessages failed
    // Each pointer here owns one reference to its sink, which Unadvise or the destructor gives
    // back.
    std::map<std::uint32_t, IUnknown*> sinks_;
    std::uint32_t nextCookie_ = 1;
};

// Gives all controls created on one thread the same OwnerThread. The destructor of Holder calls
// End before its members go, and the members go in reverse order, so the loop pointer is the last
// to be let go of.
std::shared_ptr<OwnerThread> OwnerThread::Current() {
    // Made after the thread's event loop, so that it ends before the loop's own thread-local
    // handle goes: the controls it destroys as the thread ends still find their loop.
    struct Holder {
        std::shared_ptr<net::EventLoop> loop = net::ThisThreadLoop();
        std::shared_ptr<OwnerThread> thread = std::make_shared<OwnerThread>();
        Holder() { thread->loop_ = loop; }
        ~Holder() { thread->End(); }
        Holder(const Holder&) = delete;
        Holder& operator=(const Holder&) = delete;
    };
    // Built on the thread's first control and destroyed as that thread ends. Controls hold the
    // OwnerThread by shared pointer, so a control that outlives its thread can still call Adopt
    // and learn that the thread has ended.
    thread_local Holder holder;
    return holder.thread;
}

// Called by Release with a control whose count has reached 0. On true, ownership has passed to the
// queue; on false, nothing was queued and the caller still has to delete. The lock makes that
// answer final, since End needs the same lock to mark the thread as ended.
bool OwnerThread::Adopt(Control* control) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (ended_) return false;
    adopted_.push_back(control);
    // Alive while the thread has not ended: its holder keeps the loop, and the holder ends first.
    if (const std::shared_ptr<net::EventLoop> loop = loop_.lock()) {
        // asio::post does not run the handler inside this call, so the lock held here cannot meet
        // the one DestroyAdopted takes. The handler keeps only a weak pointer: if it is still
        // waiting in the loop when the OwnerThread is gone, it does nothing. Several posts for
        // several controls do no harm, as the first one to run empties the queue and the later
        // ones find it empty.
        asio::post(loop->Io(), [thread = weak_from_this()] {
            if (const std::shared_ptr<OwnerThread> owner = thread.lock()) owner->DestroyAdopted();
        });
    }
    return true;
}

// Takes the whole queue in one swap under the lock and deletes outside it. Deleting a control
// releases its sinks and so runs host code; with the lock held, other threads calling Adopt would
// wait for that code, and a call back into this object could block on its own lock.
void OwnerThread::DestroyAdopted() {
    std::vector<Control*> adopted;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        adopted.swap(adopted_);
    }
    for (Control* control : adopted) delete control;
}

// ended_ is set before the queue is emptied. A control offered earlier is already in adopted_ and
// is deleted below; one offered later is refused by Adopt. In the opposite order, a control queued
// between the two steps would be left there. The lock is let go first because DestroyAdopted takes
// it again.
void OwnerThread::End() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
    }
    DestroyAdopted();
}

// The object behind a dual interface pointer, as the functions of the dual table need it.
Control& Of(TessalineQorvane* self) { return ObjectOf<Control, TessalineQorvaneVtbl>(self); }

// IUnknown, the same for every face of the object.
template <typename Interface, typename Table>
HRESULT QueryInterfaceOf(Interface* self, const IID* riid, void** ppv) {
    // Interface is the type C callers see and Table the one the face is built with; both are given
    // so that one template serves the tables of different interfaces. These three go straight to
    // the object, without the thread check, since a host may let go of a reference on another
    // thread.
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

// Goes with the count of 0 from GetTypeInfoCount: there is no type information to fetch, so info
// is nulled where given and the answer is E_NOTIMPL.
HRESULT GetTypeInfo(TessalineQorvane* self, std::uint32_t, LCID, void** info) {
    return Of(self).Call([&] {
        if (info) *info = nullptr;
        return E_NOTIMPL;
    });
}

// A name as GetIDsOfNames receives it: units up to the first 0; nothing when one is above 255.
std::optional<std::string> NameOf(const OLECHAR* name) {
    std::string out;
    // A null name reads as the empty string, since the loop does not start. A unit above 255 ends
    // the whole reading rather than being cut to its low byte, which could turn a foreign name
    // into that of a member.
    for (; name && *name; ++name) {
        if (*name > 255) return std::nullopt;
        out += static_cast<char>(*name);
    }
    return out;
}

// Resolves a member's name and, after it, the names of its parameters. All ids are filled in even
// when some name is unknown, so the caller can see which ones failed. For three names, a method,
// its right parameter and one more, the ids are the method's, 0 and DISPID_UNKNOWN, and the result
// is DISP_E_UNKNOWNNAME.
HRESULT GetIDsOfNames(TessalineQorvane* self, const IID* riid, OLECHAR** names, std::uint32_t count, LCID,
                      DISPID* ids) {
    return Of(self).Call([&] {
        if (!names || !ids) return E_POINTER;
        if (riid && !SameGuid(riid, TessalineIidNull())) return DISP_E_UNKNOWNINTERFACE;
        if (count == 0) return S_OK;
        const std::optional<std::string> name = NameOf(names[0]);
        // A name that cannot be read as 8-bit text is treated like one that no member has.
        const Member* member = name ? identity::FindMember(*name) : nullptr;
        HRESULT hr = S_OK;
        ids[0] = member ? member->dispid : DISPID_UNKNOWN;
        if (!member) hr = DISP_E_UNKNOWNNAME;
        // The names after the first are the member's parameters, numbered from 0.
        for (std::uint32_t i = 1; i < count; ++i) {
            const std::optional<std::string> parameter = NameOf(names[i]);
            // A member has one parameter at most, so only the name at position 1 can match; the
            // comparison ignores case. With an unknown member no parameter is known either.
            const bool known = member && i == 1 && parameter && !member->parameter.empty() &&
                               identity::SameNameIgnoringCase(*parameter, member->parameter);
            ids[i] = known ? 0 : DISPID_UNKNOWN;
            if (!known) hr = DISP_E_UNKNOWNNAME;
        }
        return hr;
    });
}

// Handles a property for Invoke. A put flag is looked at first, so a call that carries both put
// and get flags stores a value and reads nothing.
HRESULT InvokeProperty(Control& c, const Member& m, std::uint16_t flags, const DISPPARAMS& p, VARIANT* result,
                       std::uint32_t* argError) {
    if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
        // Assigning by reference is accepted only for properties that declare a set accessor; a
        // plain put goes on without this test.
        if ((flags & DISPATCH_PROPERTYPUTREF) && !(m.accessors & Accessor::set)) return DISP_E_MEMBERNOTFOUND;
        // By the rules of IDispatch the new value of a put travels as one named argument with the
        // id DISPID_PROPERTYPUT. That argument is counted in cArgs as well, so exactly one of each
        // is required and the value is rgvarg[0].
        if (p.cNamedArgs != 1 || p.rgdispidNamedArgs[0] != DISPID_PROPERTYPUT) return DISP_E_PARAMNOTFOUND;
        if (p.cArgs != 1) return DISP_E_BADPARAMCOUNT;
        HRESULT hr = c.Put(m, p.rgvarg[0]);
        // The only argument is number 0, so that is the one to blame for a value that cannot be
        // converted.
        if (hr != S_OK && argError) *argError = 0;
        return hr;
    }
    // DISPATCH_METHOD is accepted next to DISPATCH_PROPERTYGET, because some script hosts cannot
    // tell a property read from a call and set either flag or both.
    if (!(flags & (DISPATCH_PROPERTYGET | DISPATCH_METHOD))) return DISP_E_MEMBERNOTFOUND;
    if (p.cNamedArgs) return DISP_E_NONAMEDARGS;
    if (p.cArgs) return DISP_E_BADPARAMCOUNT;
    // A caller that passes no result gets S_OK and nothing is read.
    if (result) c.Get(m, *result);
    return S_OK;
}

// Handles a method for Invoke: the arguments are checked and converted completely before Run, so a
// call with a faulty argument starts nothing and does not mark the control as used.
HRESULT InvokeMethod(Control& c, const Member& m, std::uint16_t flags, const DISPPARAMS& p, VARIANT* result,
                     std::uint32_t* argError) {
    if (!(flags & DISPATCH_METHOD)) return DISP_E_MEMBERNOTFOUND;
    // A method takes either nothing or one number, as the member's parameter name tells. The
    // single argument may come by position or by name; its named id is 0, the same that
    // GetIDsOfNames gives out.
    const std::uint32_t wanted = m.parameter.empty() ? 0 : 1;
    if (p.cNamedArgs) {
        if (wanted == 0) return DISP_E_NONAMEDARGS;
        if (p.cNamedArgs != 1 || p.rgdispidNamedArgs[0] != 0) return DISP_E_PARAMNOTFOUND;
    }
    // cArgs includes the named arguments, so this one comparison covers both forms: one positional
    // argument gives 1 and 0 named, one named argument gives 1 and 1.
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
    // The methods return no value, so a result the caller asked for is made an empty variant
    // instead of being left uninitialised.
    if (result) VariantInit(result);
    return S_OK;
}

// The late-bound way into the object: finds the member by its id and passes the call to
// InvokeProperty or InvokeMethod. The order of the checks decides which error a call with several
// faults gets: first the interface id, then the member, then the argument block. Failures of the
// control come back through EXCEPINFO where there is one; otherwise the scode itself is returned.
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
        // A count without its array would be read through a null pointer by the two functions
        // called below.
        if ((p.cArgs && !p.rgvarg) || (p.cNamedArgs && !p.rgdispidNamedArgs)) return E_POINTER;
        // Named arguments are part of cArgs, so there can never be more of them than arguments in
        // all.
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
    // Each id in the dual table makes its own function, with the plain signature C callers expect.
    // std::get has to name the type Field gives for that id; a mismatch compiles, but throws at
    // run time and comes back as E_UNEXPECTED. The string is a new BSTR, which the caller frees.
    return Of(self).Call([&] {
        if (!out) return E_POINTER;
        *out = NewString(*std::get<std::string*>(Field(Of(self).Ctl(), Id)));
        return S_OK;
    });
}
template <std::int32_t Id>
HRESULT PutString(TessalineQorvane* self, BSTR value) {
    return Of(self).Call([&] {
        // Text with a unit above 255 has no 8-bit form, and the setter answers E_INVALIDARG.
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
    // Hands out the stored 16-bit value through Raw, as Get does for Invoke, so both ways of
    // reading agree.
    return Of(self).Call([&] {
        if (!out) return E_POINTER;
        *out = std::get<Boolean*>(Field(Of(self).Ctl(), Id))->Raw();
        return S_OK;
    });
}
template <std::int32_t Id>
HRESULT PutBoolean(TessalineQorvane* self, VARIANT_BOOL value) {
    // The caller's 16-bit value goes through FromRaw as it is, without being reduced to true or
    // false here.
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
        // Every failure of the conversion becomes E_INVALIDARG here, whereas Invoke passes on the
        // conversion's own code.
        return ToVariant(value, *std::get<Variant*>(Field(Of(self).Ctl(), Id))) == S_OK ? S_OK : E_INVALIDARG;
    });
}

template <std::int32_t Id>
HRESULT Method(TessalineQorvane* self) {
    // Serves the methods without an argument. Run throws where the method fails, and Call turns
    // that into the scode, so reaching the return means that the method was accepted.
    return Of(self).Call([&] {
        Of(self).Run(Id);
        return S_OK;
    });
}
// The number comes by pointer because the interface declares it by reference; it is read once and
// not written to.
HRESULT SetMessNum(TessalineQorvane* self, std::int16_t* number) {
    return Of(self).Call([&] {
        if (!number) return E_POINTER;
        Of(self).Run(0x6003000B, *number);
        return S_OK;
    });
}

// The connection point of the source interface, and its container.
HRESULT EnumConnectionPoints(IConnectionPointContainer* self, void** out) {
    // There is one connection point only and it is found by its id, so enumeration is not offered.
    // The out pointer is still nulled, so a caller that ignores the result does not use an old
    // value.
    return ObjectOf<Control, IConnectionPointContainerVtbl>(self).Call([&] {
        if (out) *out = nullptr;
        return E_NOTIMPL;
    });
}
// Only the event interface has a connection point. The pointer given out is the address of a
// member, so the reference added is the whole object's, and releasing the connection point counts
// on the same counter.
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
// The way back from the connection point to its container. Both are faces of one object, so this
// adds a reference and gives the other member's address.
HRESULT GetConnectionPointContainer(IConnectionPoint* self, IConnectionPointContainer** out) {
    Control& c = ObjectOf<Control, IConnectionPointVtbl>(self);
    return c.Call([&] {
        if (!out) return E_POINTER;
        c.AddRef();
        *out = reinterpret_cast<IConnectionPointContainer*>(&c.container_);
        return S_OK;
    });
}
// Runs the object's Advise under Call, so the exception it passes on after giving the sink back
// becomes an HRESULT here.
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
Control& OfOptions(ITessalineOptions* self) { return ObjectOf<Control, ITessalineOptionsVtbl>(self); }

// The protocol's field of the options, or null for an unknown protocol.
template <typename Field>
Field* ForProtocol(Options& o, std::int32_t protocol, Field Options::*smtp, Field Options::*pop3) {
    // The pairs of options for SMTP and POP3 differ only in their member, so the callers name both
    // and this picks one. The result points into the options copy passed in and is good only
    // within the change that uses it.
    if (protocol == TESSALINE_PROTOCOL_SMTP) return &(o.*smtp);
    if (protocol == TESSALINE_PROTOCOL_POP3) return &(o.*pop3);
    return nullptr;
}

// Names the accepted numbers in the refusal, so the host can correct its call from GetRefusal
// alone.
std::string UnknownProtocol(std::int32_t protocol) {
    return "there is no protocol " + std::to_string(protocol) + " (TESSALINE_PROTOCOL_SMTP is " +
           std::to_string(TESSALINE_PROTOCOL_SMTP) + ", TESSALINE_PROTOCOL_POP3 " +
           std::to_string(TESSALINE_PROTOCOL_POP3) + ")";
}

// A text option: read as 8-bit text, then given to change; a unit above 255 is refused by name.
template <typename Change>
HRESULT SetText(ITessalineOptions* self, BSTR value, const char* what, Change change) {
    Control& c = OfOptions(self);
    return c.Call([&] {
        std::string text;
        // The text is read out here, but an unreadable one is refused only inside the change. That
        // way it passes Reconfigure's check for use first, and its reason reaches refusal_ as
        // other refusals do. change may move the text away, since Reconfigure calls it once.
        const bool readable = ReadString(value, text);
        return c.Reconfigure([&](Options& o) -> std::string {
            if (!readable) return std::string(what) + " is not 8-bit text: a character above U+00FF";
            return change(o, std::move(text));
        });
    });
}

// A time-out of 0 is refused here with a reason; other values go to the control, which may refuse
// them in its turn.
HRESULT SetTimeout(ITessalineOptions* self, std::uint32_t milliseconds) {
    Control& c = OfOptions(self);
    return c.Call([&] {
        return c.Reconfigure([&](Options& o) -> std::string {
            if (milliseconds == 0) return "the time-out must be at least 1 ms";
            o.timeout = std::chrono::milliseconds(milliseconds);
            return "";
        });
    });
}

// Adds one route to those already there, so several calls build up a list in the order of the
// calls. A text that Route::Parse does not accept is quoted in the refusal, and the list stays as
// it was.
HRESULT AddRoute(ITessalineOptions* self, BSTR text) {
    return SetText(self, text, "the route", [](Options& o, std::string route) -> std::string {
        std::optional<Route> parsed = Route::Parse(route);
        if (!parsed) return "the route \"" + route + "\" is not of the form HOST:PORT=HOST2:PORT2";
        o.routes.push_back(*parsed);
        return "";
    });
}

HRESULT SetSecurity(ITessalineOptions* self, std::int32_t protocol, std::int32_t security) {
    Control& c = OfOptions(self);
    return c.Call([&] {
        return c.Reconfigure([&](Options& o) -> std::string {
            // The protocol is checked before the mode, so a call with both wrong is told about the
            // protocol. The mode is mapped case by case, so an unknown number is refused instead
            // of being cast to a Security that does not exist.
            Security* field = ForProtocol(o, protocol, &Options::smtpSecurity, &Options::pop3Security);
            if (!field) return UnknownProtocol(protocol);
            switch (security) {
                case TESSALINE_SECURITY_NONE: *field = Security::none; return "";
                case TESSALINE_SECURITY_STARTTLS: *field = Security::starttls; return "";
                case TESSALINE_SECURITY_TLS: *field = Security::implicit_tls; return "";
                default: return "there is no security mode " + std::to_string(security) + " (none 0, STARTTLS 1, TLS 2)";
            }
        });
    });
}

HRESULT SetServer(ITessalineOptions* self, std::int32_t protocol, BSTR name) {
    return SetText(self, name, "the server name", [protocol](Options& o, std::string text) -> std::string {
        std::string* field = ForProtocol(o, protocol, &Options::smtpServer, &Options::pop3Server);
        if (!field) return UnknownProtocol(protocol);
        *field = std::move(text);
        return "";
    });
}

// Takes 32 bits although a port has 16, so that too large a number can be seen: 65536 cast
// straight to 16 bits would become 0, while here it is refused and 65535 is the highest taken.
HRESULT SetPort(ITessalineOptions* self, std::int32_t protocol, std::uint32_t port) {
    Control& c = OfOptions(self);
    return c.Call([&] {
        return c.Reconfigure([&](Options& o) -> std::string {
            std::uint16_t* field = ForProtocol(o, protocol, &Options::smtpPort, &Options::pop3Port);
            if (!field) return UnknownProtocol(protocol);
            if (port > std::numeric_limits<std::uint16_t>::max())
                return "the port " + std::to_string(port) + " lies above 65535";
            *field = static_cast<std::uint16_t>(port);
            return "";
        });
    });
}

HRESULT SetCaFile(ITessalineOptions* self, BSTR path) {
    return SetText(self, path, "the CA file's name", [](Options& o, std::string text) -> std::string {
        o.caFile = std::move(text);
        return "";
    });
}

// Adds to the keys given before; the text is not examined here, as the control checks its options
// when it is made.
HRESULT AddPinnedPublicKey(ITessalineOptions* self, BSTR pin) {
    return SetText(self, pin, "the pinned key", [](Options& o, std::string text) -> std::string {
        o.pinnedPublicKeys.push_back(std::move(text));
        return "";
    });
}

HRESULT ClearPinnedPublicKeys(ITessalineOptions* self) {
    Control& c = OfOptions(self);
    return c.Call([&] {
        return c.Reconfigure([](Options& o) -> std::string {
            o.pinnedPublicKeys.clear();
            return "";
        });
    });
}

// The three together, so that no step between them checks a certificate without its key or an
// encrypted key without its pass phrase.
HRESULT SetClientCertificate(ITessalineOptions* self, BSTR certificate, BSTR key, BSTR passphrase) {
    // Reading stops at the first text that is not 8-bit, and then none of the three is stored. The
    // assignment replaces all three at once, so an earlier key or pass phrase cannot stay behind
    // with a new certificate.
    Control& c = OfOptions(self);
    return c.Call([&] {
        std::string certificateFile, keyFile, phrase;
        const bool readable =
            ReadString(certificate, certificateFile) && ReadString(key, keyFile) && ReadString(passphrase, phrase);
        return c.Reconfigure([&](Options& o) -> std::string {
            if (!readable) return "the client certificate, its key or the pass phrase is not 8-bit text: a character above U+00FF";
            o.clientCertificate = std::move(certificateFile);
            o.clientKey = std::move(keyFile);
            o.clientKeyPassphrase = std::move(phrase);
            return "";
        });
    });
}

HRESULT SetProxy(ITessalineOptions* self, BSTR url) {
    return SetText(self, url, "the proxy", [](Options& o, std::string text) -> std::string {
        o.proxy = std::move(text);
        return "";
    });
}

HRESULT SetHeloName(ITessalineOptions* self, BSTR name) {
    return SetText(self, name, "the HELO name", [](Options& o, std::string text) -> std::string {
        o.heloName = std::move(text);
        return "";
    });
}

HRESULT SetDsn(ITessalineOptions* self, std::int32_t notify, std::int32_t ret, BSTR envelopeId,
               VARIANT_BOOL originalRecipient) {
    // Fills a fresh Dsn and assigns it whole, so flags from an earlier call are not mixed with
    // those of this one. The lambda refers to the parameters directly, which is sound because
    // SetText calls it before returning.
    return SetText(self, envelopeId, "the envelope id", [&](Options& o, std::string id) -> std::string {
        constexpr std::int32_t kAll = TESSALINE_DSN_SUCCESS | TESSALINE_DSN_FAILURE | TESSALINE_DSN_DELAY | TESSALINE_DSN_NEVER;
        // A bit outside the four flags is refused and not ignored; a negative number has such bits
        // set and is caught by the same test.
        if ((notify & ~kAll) != 0) return "the DSN notify flags " + std::to_string(notify) + " are not TESSALINE_DSN_ flags";
        // This range test, and the conversion further down that makes everything but HDRS and FULL
        // unset, rely on the three constants lying next to each other from DEFAULT to FULL.
        if (ret < TESSALINE_DSN_RET_DEFAULT || ret > TESSALINE_DSN_RET_FULL)
            return "the DSN return " + std::to_string(ret) + " is none of TESSALINE_DSN_RET_DEFAULT, _HDRS and _FULL";
        Options::Dsn dsn;
        dsn.success = (notify & TESSALINE_DSN_SUCCESS) != 0;
        dsn.failure = (notify & TESSALINE_DSN_FAILURE) != 0;
        dsn.delay = (notify & TESSALINE_DSN_DELAY) != 0;
        dsn.never = (notify & TESSALINE_DSN_NEVER) != 0;
        dsn.ret = ret == TESSALINE_DSN_RET_HDRS   ? Options::Dsn::Return::headers
                  : ret == TESSALINE_DSN_RET_FULL ? Options::Dsn::Return::full
                                                  : Options::Dsn::Return::unset;
        dsn.envelopeId = std::move(id);
        dsn.originalRecipient = originalRecipient != VARIANT_FALSE;
        o.dsn = std::move(dsn);
        return "";
    });
}

// An empty user or password is no value of its own: LocalEmailAddress and LocalPassword stand in.
HRESULT SetSmtpUser(ITessalineOptions* self, BSTR user) {
    // nullopt says that no user was given, which differs from a user with an empty name. Calling
    // this with an empty string therefore also takes back a user set before.
    return SetText(self, user, "the SMTP user", [](Options& o, std::string text) -> std::string {
        o.smtpUser = text.empty() ? std::nullopt : std::optional<std::string>(std::move(text));
        return "";
    });
}

HRESULT SetSmtpPassword(ITessalineOptions* self, BSTR password) {
    return SetText(self, password, "the SMTP password", [](Options& o, std::string text) -> std::string {
        o.smtpPassword = text.empty() ? std::nullopt : std::optional<std::string>(std::move(text));
        return "";
    });
}

// One body for the yes-or-no options, which differ only in the member they set. Anything but
// VARIANT_FALSE counts as on, so a C host passing 1 gets the same as one passing VARIANT_TRUE,
// which is -1.
HRESULT SetSwitch(ITessalineOptions* self, bool Options::*field, VARIANT_BOOL on) {
    Control& c = OfOptions(self);
    return c.Call([&] {
        return c.Reconfigure([&](Options& o) -> std::string {
            o.*field = on != VARIANT_FALSE;
            return "";
        });
    });
}
HRESULT SetInsecureSkipCertificateVerification(ITessalineOptions* self, VARIANT_BOOL on) {
    return SetSwitch(self, &Options::insecureSkipCertificateVerification, on);
}
HRESULT SetInsecureAllowAuthWithoutTls(ITessalineOptions* self, VARIANT_BOOL on) {
    return SetSwitch(self, &Options::insecureAllowAuthWithoutTls, on);
}

// Maps the number by cases, and each unknown one is refused with the list of modes, before a new
// control is made.
HRESULT SetPipelining(ITessalineOptions* self, std::int32_t mode) {
    Control& c = OfOptions(self);
    return c.Call([&] {
        return c.Reconfigure([&](Options& o) -> std::string {
            switch (mode) {
                case TESSALINE_PIPELINING_OFF: o.pipelining = Pipelining::off; return "";
                case TESSALINE_PIPELINING_AUTO: o.pipelining = Pipelining::automatic; return "";
                case TESSALINE_PIPELINING_ON: o.pipelining = Pipelining::on; return "";
                default: return "there is no pipelining mode " + std::to_string(mode) + " (off 0, auto 1, on 2)";
            }
        });
    });
}

// An option of a few named values: the number's entry in choices, else a refusal that lists them.
template <typename Field, std::size_t N>
HRESULT SetChoice(ITessalineOptions* self, Field Options::*field, std::int32_t number, const char* what,
                  const Field (&choices)[N], const char* names) {
    Control& c = OfOptions(self);
    return c.Call([&] {
        return c.Reconfigure([&](Options& o) -> std::string {
            // The negative numbers are sorted out before the cast, which would turn them into
            // large unsigned ones. N comes from the array itself, so a choice added there is
            // accepted at once; the text in names has to be extended by hand.
            if (number < 0 || static_cast<std::size_t>(number) >= N)
                return "there is no " + std::string(what) + " " + std::to_string(number) + " (" + names + ")";
            o.*field = choices[number];
            return "";
        });
    });
}

HRESULT SetRetrieval(ITessalineOptions* self, std::int32_t mode) {
    // The position in the array is the number the host passes, so new modes go at the end: an
    // insertion would shift the meaning of the numbers behind it.
    static constexpr MessageRetrieval kModes[] = {MessageRetrieval::top, MessageRetrieval::retr};
    return SetChoice(self, &Options::retrieval, mode, "retrieval mode", kModes, "TOP 0, RETR 1");
}

HRESULT SetChunking(ITessalineOptions* self, std::int32_t mode) {
    static constexpr Chunking kModes[] = {Chunking::off, Chunking::automatic};
    return SetChoice(self, &Options::chunking, mode, "chunking mode", kModes, "off 0, auto 1");
}

HRESULT SetPop3Login(ITessalineOptions* self, std::int32_t login) {
    // The index is the host's number: 4 selects automatic, while 5 is outside the array and is
    // refused as "there is no POP3 log-in 5" with the list of names after it.
    static constexpr Pop3Login kLogins[] = {Pop3Login::user, Pop3Login::plain, Pop3Login::oauth2, Pop3Login::scram,
                                            Pop3Login::automatic};
    return SetChoice(self, &Options::pop3Login, login, "POP3 log-in", kLogins,
                     "USER/PASS 0, SASL PLAIN 1, OAuth 2.0 2, SCRAM 3, automatic 4");
}

HRESULT SetSmtpLogin(ITessalineOptions* self, std::int32_t login) {
    // The numbering differs from that of the POP3 log-ins: OAuth 2.0 is 1 here and 2 there, so a
    // number must not be carried from one to the other.
    static constexpr SmtpLogin kLogins[] = {SmtpLogin::password, SmtpLogin::oauth2, SmtpLogin::scram,
                                            SmtpLogin::automatic};
    return SetChoice(self, &Options::smtpLogin, login, "SMTP log-in", kLogins,
                     "password 0, OAuth 2.0 1, SCRAM 2, automatic 3");
}

// Why a text cannot be a unique id as UIDL lists it (1 to 70 characters from 0x21 to 0x7E);
// "" when it can. Such an id could never match, so taking it would hide a mistake.
std::string UidFault(const std::string& uid) {
    if (uid.empty()) return "an empty unique id names no message";
    // An id of exactly 70 characters passes and one of 71 does not. The refusal quotes the first
    // 70 only, so an overlong text does not fill the message.
    if (uid.size() > 70) return "the unique id \"" + uid.substr(0, 70) + "...\" is longer than 70 characters";
    for (unsigned char ch : uid)
        if (ch < 0x21 || ch > 0x7E)
            return "the unique id \"" + uid + "\" holds a character other than printable ASCII without spaces";
    return "";
}

HRESULT AddKnownUid(ITessalineOptions* self, BSTR uid) {
    return SetText(self, uid, "the unique id", [](Options& o, std::string text) -> std::string {
        if (std::string fault = UidFault(text); !fault.empty()) return fault;
        // knownUids is optional, and the first id turns it on. Adding an id twice changes nothing,
        // as the ids are kept in a set.
        if (!o.knownUids) o.knownUids.emplace();
        o.knownUids->insert(std::move(text));
        return "";
    });
}

// Leaves an empty set, not nullopt: the option stays on with no id known, the same state that
// SetKnownUids of ITessalineMessages makes from an empty list. Only that function, called with
// VARIANT_FALSE, turns the option off.
HRESULT ClearKnownUids(ITessalineOptions* self) {
    Control& c = OfOptions(self);
    return c.Call([&] {
        return c.Reconfigure([&](Options& o) -> std::string {
            o.knownUids.emplace();
            return "";
        });
    });
}

HRESULT SetInternetMessage(ITessalineOptions* self, VARIANT_BOOL on) {
    return SetSwitch(self, &Options::internetMessage, on);
}

HRESULT SetFromName(ITessalineOptions* self, BSTR name) {
    return SetText(self, name, "the sender's name", [](Options& o, std::string text) -> std::string {
        o.fromName = std::move(text);
        return "";
    });
}

// A recipient or a Message-ID, at any time; the control checks it as it checks its options.
template <typename Change>
HRESULT SetMessageField(ITessalineOptions* self, BSTR value, const char* what, Change change) {
    // As SetText, but through ChangeMessageFields, which is what lets these fields change after
    // the control has been used. The unreadable text is again refused inside the change, so its
    // reason reaches GetRefusal.
    Control& c = OfOptions(self);
    return c.Call([&] {
        std::string text;
        const bool readable = ReadString(value, text);
        return c.ChangeMessageFields([&](Options& o) -> std::string {
            if (!readable) return std::string(what) + " is not 8-bit text: a character above U+00FF";
            return change(o, std::move(text));
        });
    });
}

// Appends to the list of the given kind and leaves the other two alone. The kind is looked at only
// inside the change, and an unknown one falls out of the switch to the refusal below it.
HRESULT AddRecipient(ITessalineOptions* self, std::int32_t kind, BSTR address) {
    return SetMessageField(self, address, "the recipient", [kind](Options& o, std::string text) -> std::string {
        switch (kind) {
            case TESSALINE_RECIPIENT_TO: o.alsoTo.push_back(std::move(text)); return "";
            case TESSALINE_RECIPIENT_CC: o.cc.push_back(std::move(text)); return "";
            case TESSALINE_RECIPIENT_BCC: o.bcc.push_back(std::move(text)); return "";
        }
        return "the kind of recipient is " + std::to_string(kind) + "; it must be To 0, Cc 1 or Bcc 2";
    });
}

// Empties the three added lists together. The RemoteEmailAddress property is not one of them and
// keeps its value.
HRESULT ClearRecipients(ITessalineOptions* self) {
    Control& c = OfOptions(self);
    return c.Call([&] {
        return c.ChangeMessageFields([](Options& o) -> std::string {
            o.alsoTo.clear();
            o.cc.clear();
            o.bcc.clear();
            return "";
        });
    });
}

HRESULT SetMessageId(ITessalineOptions* self, BSTR id) {
    return SetMessageField(self, id, "the Message-ID", [](Options& o, std::string text) -> std::string {
        o.messageId = std::move(text);
        return "";
    });
}

HRESULT SetInReplyTo(ITessalineOptions* self, BSTR id) {
    return SetMessageField(self, id, "the Message-ID answered", [](Options& o, std::string text) -> std::string {
        o.inReplyTo = std::move(text);
        return "";
    });
}

HRESULT AddReference(ITessalineOptions* self, BSTR id) {
    return SetMessageField(self, id, "the Message-ID of the thread", [](Options& o, std::string text) -> std::string {
        o.references.push_back(std::move(text));
        return "";
    });
}

HRESULT ClearReferences(ITessalineOptions* self) {
    Control& c = OfOptions(self);
    return c.Call([&] {
        return c.ChangeMessageFields([](Options& o) -> std::string {
            o.references.clear();
            return "";
        });
    });
}

// Goes to SetToken and not to Reconfigure, so it works after the first use as well and does not
// build a new control.
HRESULT SetOAuth2Token(ITessalineOptions* self, BSTR token) {
    Control& c = OfOptions(self);
    return c.Call([&] { return c.SetToken(token); });
}

// Empty, like the SMTP user: the control's own default. The control refuses a line break.
HRESULT SetPop3User(ITessalineOptions* self, BSTR user) {
    // A line break is not looked for here; the refusal comes from the control as it is made anew,
    // and Reconfigure keeps its message.
    return SetText(self, user, "the POP3 user", [](Options& o, std::string text) -> std::string {
        o.pop3User = text.empty() ? std::nullopt : std::optional<std::string>(std::move(text));
        return "";
    });
}

HRESULT SetDiscovery(ITessalineOptions* self, VARIANT_BOOL on) { return SetSwitch(self, &Options::discovery, on); }

// Why a text cannot name a file for a delivery target; "" when it can. A NUL would end the
// name early, and the message would go to another file.
std::string PathFault(const std::string& path, const char* what) {
    if (path.empty()) return std::string(what) + " is empty";
    if (path.find('\0') != std::string::npos) return std::string(what) + " holds a NUL, which no file name can";
    return "";
}

// A delivery target into a file or folder: the name read as 8-bit text, then checked.
template <typename Make>
HRESULT SetFileDelivery(ITessalineOptions* self, BSTR value, const char* kind, const char* what, Make make) {
    Control& c = OfOptions(self);
    return c.Call([&] {
        std::string path;
        const bool readable = ReadString(value, path);
        // The name doubles as the record of what the control delivers to: SetDelivery stores it
        // and quotes it when another target is offered later.
        const std::string target = std::string(kind) + " \"" + path + "\"";
        return c.SetDelivery(target, [&](Options& o) -> std::string {
            if (!readable) return std::string(what) + " is not 8-bit text: a character above U+00FF";
            // Checked before make is called, so the target is only ever built from a name that is
            // not empty and holds no NUL.
            if (std::string fault = PathFault(path, what); !fault.empty()) return fault;
            o.deliver = make(path);
            return "";
        });
    });
}

HRESULT SetMaildirDelivery(ITessalineOptions* self, BSTR folder) {
    return SetFileDelivery(self, folder, "the Maildir folder", "the Maildir folder's name",
                           [](const std::string& path) { return MaildirDelivery(path); });
}

// 0 ms: the target's own default.
HRESULT SetMboxDelivery(ITessalineOptions* self, BSTR file, std::uint32_t lockWaitMilliseconds) {
    return SetFileDelivery(self, file, "the mbox file", "the mbox file's name", [&](const std::string& path) {
        return lockWaitMilliseconds ? MboxDelivery(path, std::chrono::milliseconds(lockWaitMilliseconds))
                                    : MboxDelivery(path);
    });
}

HRESULT SetMdaDelivery(ITessalineOptions* self, std::uint32_t count, const BSTR* arguments,
                       std::uint32_t limitMilliseconds) {
    Control& c = OfOptions(self);
    return c.Call([&] {
        // A count of 0 with a null array is let through, so that it gets the refusal about an
        // empty command, with a reason, instead of a bare E_POINTER.
        if (count && !arguments) return E_POINTER;
        std::vector<std::string> command;
        std::string fault, named;
        // Stops at the first faulty argument, whose number, counted from 0, goes into the reason.
        // The fault is only noted here: SetDelivery has to look first at whether options may still
        // change and whether there is a target already.
        for (std::uint32_t i = 0; i < count && fault.empty(); ++i) {
            std::string word;
            if (!ReadString(arguments[i], word))
                fault = "argument " + std::to_string(i) + " of the delivery command is not 8-bit text: a character above U+00FF";
            else if (word.find('\0') != std::string::npos)
                fault = "argument " + std::to_string(i) + " of the delivery command holds a NUL, which no argument can";
            // named joins the words with blanks for messages alone, so the arguments "tool", "-d"
            // and "box" read as "tool -d box". The words themselves go separately into command and
            // are not split or joined again, so an argument may contain blanks.
            named += (i ? " " : "") + word;
            command.push_back(std::move(word));
        }
        if (fault.empty() && command.empty()) fault = "the delivery command is empty: it needs at least the program to run";
        if (fault.empty() && command.front().empty()) fault = "the delivery command names no program: its first argument is empty";
        // The change runs once at most, which is why command can be moved out of it. A limit of 0
        // leaves the choice to MdaDelivery's own default, like the lock wait of the mbox file.
        return c.SetDelivery("the delivery command \"" + named + "\"", [&](Options& o) -> std::string {
            if (!fault.empty()) return fault;
            o.deliver = limitMilliseconds ? MdaDelivery(std::move(command), std::chrono::milliseconds(limitMilliseconds))
                                          : MdaDelivery(std::move(command));
            return "";
        });
    });
}

// The set is a plain one, not optional as for the known ids, so an empty set simply means that no
// message is marked as expired.
HRESULT AddExpiredUid(ITessalineOptions* self, BSTR uid) {
    return SetText(self, uid, "the unique id", [](Options& o, std::string text) -> std::string {
        if (std::string fault = UidFault(text); !fault.empty()) return fault;
        o.expiredUids.insert(std::move(text));
        return "";
    });
}

HRESULT ClearExpiredUids(ITessalineOptions* self) {
    Control& c = OfOptions(self);
    return c.Call([&] {
        return c.Reconfigure([&](Options& o) -> std::string {
            o.expiredUids.clear();
            return "";
        });
    });
}

// 0: no limit, and no LIST. The control takes every other size as it is.
HRESULT SetMaxMessageSize(ITessalineOptions* self, std::uint64_t bytes) {
    Control& c = OfOptions(self);
    return c.Call([&] {
        return c.Reconfigure([&](Options& o) -> std::string {
            // 0 cannot be stored as a limit of its own; it is turned into nullopt, which also
            // takes back a limit set earlier.
            o.maxMessageSize = bytes ? std::optional<std::uint64_t>(bytes) : std::nullopt;
            return "";
        });
    });
}

HRESULT SetHeadersOfLarge(ITessalineOptions* self, VARIANT_BOOL on) { return SetSwitch(self, &Options::headersOfLarge, on); }

// Gives the reason kept by the last change of an option, or an empty string where that change was
// taken. Reading does not clear it. The string is the caller's to free.
HRESULT GetRefusal(ITessalineOptions* self, BSTR* message) {
    Control& c = OfOptions(self);
    return c.Call([&] {
        if (!message) return E_POINTER;
        *message = NewString(c.Refusal());
        return S_OK;
    });
}

// ITessalineOutcomes.
Control& OfOutcomes(ITessalineOutcomes* self) { return ObjectOf<Control, ITessalineOutcomesVtbl>(self); }

// Results handed out together: every string is made before any is given, so that a failure to
// make one gives none and leaks none.
class Results {
public:
    Results() = default;
    ~Results() {
        for (BSTR s : made_) SysFreeString(s);
    }
    Results(const Results&) = delete;
    Results& operator=(const Results&) = delete;

    void Text(BSTR* out, std::string_view text) {
        // A result the caller does not want is neither made nor entered, so made_ and targets_
        // stay in step and Give can pair them by position.
        if (!out) return;
        *out = nullptr;
        // Room is made before the string is, so that the push_back cannot fail and lose a BSTR
        // that nobody holds yet. Should adding the target fail instead, the string is already in
        // made_ and the destructor frees it.
        made_.reserve(made_.size() + 1);
        made_.push_back(NewString(text));
        targets_.push_back(out);
    }
    // From here on the strings belong to the caller; made_ is emptied so that the destructor does
    // not free them again. Nothing in this step can fail, which is what makes the results come all
    // together. Use one Results for one batch: Text calls first, then Give once.
    void Give() {
        for (std::size_t i = 0; i < made_.size(); ++i) *targets_[i] = made_[i];
        made_.clear();
    }

private:
    std::vector<BSTR> made_;
    std::vector<BSTR*> targets_;
};

// For the plain numbers, which need no clean-up. The getters use it after Give, when nothing can
// fail for lack of memory any more, and a null pointer means that the caller does not want the
// value.
template <typename T, typename V>
void Put(T* out, V value) {
    if (out) *out = static_cast<T>(value);
}

// An error_code of 0 means no error and has no scode, so it is answered before ScodeOf is asked.
HRESULT ScodeOrOk(const std::error_code& code) { return code ? ScodeOf(code) : S_OK; }

// Maps the control's states to the numbers of the C interface by name, so reordering the
// enumeration would not change what hosts see. The return after the switch is for a value that is
// none of the enumerators.
std::int32_t StateNumber(SendOutcome::State state) {
    switch (state) {
        case SendOutcome::State::none: return TESSALINE_SEND_NONE;
        case SendOutcome::State::in_progress: return TESSALINE_SEND_IN_PROGRESS;
        case SendOutcome::State::sent: return TESSALINE_SEND_SENT;
        case SendOutcome::State::failed: return TESSALINE_SEND_FAILED;
    }
    return TESSALINE_SEND_NONE;
}

std::int32_t StateNumber(RetrievalOutcome::State state) {
    switch (state) {
        case RetrievalOutcome::State::none: return TESSALINE_RETRIEVAL_NONE;
        case RetrievalOutcome::State::in_progress: return TESSALINE_RETRIEVAL_IN_PROGRESS;
        case RetrievalOutcome::State::done: return TESSALINE_RETRIEVAL_DONE;
        case RetrievalOutcome::State::failed: return TESSALINE_RETRIEVAL_FAILED;
    }
    return TESSALINE_RETRIEVAL_NONE;
}

// Describes how the last send went, not how this call went: it returns S_OK for a failed send as
// well, and the failure stands in state, scode and message. Each of the out pointers may be null.
HRESULT GetSendOutcome(ITessalineOutcomes* self, std::int32_t* state, HRESULT* scode, BSTR* message,
                       BSTR* serverReply) {
    Control& c = OfOutcomes(self);
    return c.Call([&] {
        const SendOutcome& o = c.Ctl().LastSendOutcome();
        Results results;
        results.Text(message, o.message);
        results.Text(serverReply, o.serverReply);
        results.Give();
        Put(state, StateNumber(o.state));
        Put(scode, ScodeOrOk(o.code));
        return S_OK;
    });
}

// Built like GetSendOutcome: the message is made first, and the numbers are written once that has
// succeeded.
HRESULT GetRetrievalOutcome(ITessalineOutcomes* self, std::int32_t* state, HRESULT* scode, BSTR* message,
                            std::int32_t* downloaded) {
    Control& c = OfOutcomes(self);
    return c.Call([&] {
        const RetrievalOutcome& o = c.Ctl().LastRetrievalOutcome();
        Results results;
        results.Text(message, o.message);
        results.Give();
        Put(state, StateNumber(o.state));
        Put(scode, ScodeOrOk(o.code));
        Put(downloaded, o.downloaded);
        return S_OK;
    });
}

// How many entries a list holds, or nothing for an unknown list.
std::optional<std::size_t> ListSize(const RetrievalOutcome& o, std::int32_t list) {
    // The lists hold different types of entries, so only their size is given in common. Both
    // GetRetrievalCount and GetRetrievalEntry lean on the empty answer to refuse an unknown list
    // with E_INVALIDARG.
    switch (list) {
        case TESSALINE_LIST_DELETED: return o.deleted.size();
        case TESSALINE_LIST_UNCONFIRMED: return o.unconfirmed.size();
        case TESSALINE_LIST_KEPT: return o.kept.size();
        default: return std::nullopt;
    }
}

HRESULT GetRetrievalCount(ITessalineOutcomes* self, std::int32_t list, std::uint32_t* count) {
    Control& c = OfOutcomes(self);
    return c.Call([&] {
        if (!count) return E_POINTER;
        const std::optional<std::size_t> size = ListSize(c.Ctl().LastRetrievalOutcome(), list);
        if (!size) return E_INVALIDARG;
        *count = static_cast<std::uint32_t>(*size);
        return S_OK;
    });
}

// Reads one entry, counted from 0. reason is nulled first, so a wrong list or index leaves null
// there and not an old pointer.
HRESULT GetRetrievalEntry(ITessalineOutcomes* self, std::int32_t list, std::uint32_t index, std::int32_t* message,
                          BSTR* reason) {
    Control& c = OfOutcomes(self);
    return c.Call([&] {
        if (reason) *reason = nullptr;
        const RetrievalOutcome& o = c.Ctl().LastRetrievalOutcome();
        const std::optional<std::size_t> size = ListSize(o, list);
        if (!size) return E_INVALIDARG;
        if (index >= *size) return DISP_E_BADINDEX;
        Results results;
        // Only the kept messages carry a reason. The other two lists are bare message numbers and
        // give an empty string instead, so a caller can treat the three alike.
        if (list == TESSALINE_LIST_KEPT) {
            results.Text(reason, o.kept[index].reason);
            results.Give();
            Put(message, o.kept[index].message);
            return S_OK;
        }
        results.Text(reason, "");
        results.Give();
        // ListSize has already refused other lists, so what is not the deleted one here can only
        // be the unconfirmed one.
        Put(message, (list == TESSALINE_LIST_DELETED ? o.deleted : o.unconfirmed)[index]);
        return S_OK;
    });
}

HRESULT GetSendMessageId(ITessalineOutcomes* self, BSTR* messageId) {
    Control& c = OfOutcomes(self);
    return c.Call([&] {
        if (!messageId) return E_POINTER;
        *messageId = NewString(c.Ctl().LastSendOutcome().messageId);
        return S_OK;
    });
}

HRESULT GetSentMessage(ITessalineOutcomes* self, BSTR* message) {
    Control& c = OfOutcomes(self);
    return c.Call([&] {
        if (!message) return E_POINTER;
        *message = NewString(c.Ctl().LastSendOutcome().sentMessage);
        return S_OK;
    });
}

// Declared early for the getters of the server check, which come before its definition.
HRESULT GiveCount(std::size_t size, std::uint32_t* count);

// Returns S_OK once the check was accepted; what the servers answered is read with
// GetCheckOutcome. A check refused at the start throws and leaves the options open for changes.
HRESULT CheckServers(ITessalineOutcomes* self) {
    Control& c = OfOutcomes(self);
    return c.Call([&] {
        c.CheckServers();
        return S_OK;
    });
}

// One protocol's part of the last check; nothing for a protocol that is neither.
const CheckOutcome::Server* CheckedServer(const CheckOutcome& check, std::int32_t protocol) {
    // The result points into the control's own outcome, so it is used within the one call and not
    // kept.
    if (protocol == TESSALINE_PROTOCOL_SMTP) return &check.smtp;
    if (protocol == TESSALINE_PROTOCOL_POP3) return &check.pop3;
    return nullptr;
}

std::int16_t VariantBool(bool value) { return value ? VARIANT_TRUE : VARIANT_FALSE; }

// Reports one server's part of the last check. state belongs to the check as a whole and is the
// same for both protocols, while the other values are the server's own.
HRESULT GetCheckOutcome(ITessalineOutcomes* self, std::int32_t protocol, std::int32_t* state, VARIANT_BOOL* checked,
                        VARIANT_BOOL* ok, HRESULT* scode, BSTR* message, BSTR* serverReply, VARIANT_BOOL* loggedIn,
                        BSTR* tls) {
    Control& c = OfOutcomes(self);
    return c.Call([&] {
        const CheckOutcome& check = c.Ctl().LastCheckOutcome();
        const CheckOutcome::Server* server = CheckedServer(check, protocol);
        if (!server) return E_INVALIDARG;
        Results results;
        results.Text(message, server->message);
        results.Text(serverReply, server->serverReply);
        results.Text(tls, server->tls);
        results.Give();
        // The enumerator's own number goes out here without a mapping, so the order of that
        // enumeration is part of what hosts rely on.
        Put(state, static_cast<std::int32_t>(check.state));
        Put(checked, VariantBool(server->checked));
        Put(ok, VariantBool(server->ok));
        Put(scode, ScodeOrOk(server->code));
        Put(loggedIn, VariantBool(server->loggedIn));
        return S_OK;
    });
}

HRESULT GetCheckOfferedCount(ITessalineOutcomes* self, std::int32_t protocol, std::uint32_t* count) {
    Control& c = OfOutcomes(self);
    return c.Call([&] {
        const CheckOutcome::Server* server = CheckedServer(c.Ctl().LastCheckOutcome(), protocol);
        if (!server) return E_INVALIDARG;
        return GiveCount(server->offered.size(), count);
    });
}

// The protocol and the index are judged before the out pointer, so a null line with a wrong index
// gives DISP_E_BADINDEX and with a right one E_POINTER.
HRESULT GetCheckOffered(ITessalineOutcomes* self, std::int32_t protocol, std::uint32_t index, BSTR* line) {
    Control& c = OfOutcomes(self);
    return c.Call([&] {
        if (line) *line = nullptr;
        const CheckOutcome::Server* server = CheckedServer(c.Ctl().LastCheckOutcome(), protocol);
        if (!server) return E_INVALIDARG;
        if (index >= server->offered.size()) return DISP_E_BADINDEX;
        if (!line) return E_POINTER;
        *line = NewString(server->offered[index]);
        return S_OK;
    });
}

HRESULT GetSendNoteCount(ITessalineOutcomes* self, std::uint32_t* count) {
    Control& c = OfOutcomes(self);
    return c.Call([&] { return GiveCount(c.Ctl().LastSendOutcome().notes.size(), count); });
}

// As for the offered lines: note is nulled first, and the index is checked before a missing
// pointer is complained of.
HRESULT GetSendNote(ITessalineOutcomes* self, std::uint32_t index, BSTR* note) {
    Control& c = OfOutcomes(self);
    return c.Call([&] {
        if (note) *note = nullptr;
        const std::vector<std::string>& notes = c.Ctl().LastSendOutcome().notes;
        if (index >= notes.size()) return DISP_E_BADINDEX;
        if (!note) return E_POINTER;
        *note = NewString(notes[index]);
        return S_OK;
    });
}

// The common end of the count functions; a missing pointer gives E_POINTER after the outcome or
// view has been found.
HRESULT GiveCount(std::size_t size, std::uint32_t* count) {
    if (!count) return E_POINTER;
    *count = static_cast<std::uint32_t>(size);
    return S_OK;
}

HRESULT GetRetrievalRowCount(ITessalineOutcomes* self, std::uint32_t* count) {
    Control& c = OfOutcomes(self);
    return c.Call([&] { return GiveCount(c.Ctl().LastRetrievalOutcome().numbers.size(), count); });
}

// A server that listed no ids leaves uids shorter than numbers: those rows have "".
HRESULT GetRetrievalRow(ITessalineOutcomes* self, std::uint32_t index, std::int32_t* message, BSTR* uid) {
    Control& c = OfOutcomes(self);
    return c.Call([&] {
        if (uid) *uid = nullptr;
        const RetrievalOutcome& o = c.Ctl().LastRetrievalOutcome();
        if (index >= o.numbers.size()) return DISP_E_BADINDEX;
        Results results;
        results.Text(uid, index < o.uids.size() ? std::string_view(o.uids[index]) : std::string_view());
        results.Give();
        Put(message, o.numbers[index]);
        return S_OK;
    });
}

// The lists of messages by number and id: the skipped and the expired ones.
using IdList = std::vector<RetrievalOutcome::Skipped> RetrievalOutcome::*;

// The list is named by a pointer to member, so one body serves the skipped and the expired
// messages, which share their entry type.
HRESULT GetIdListCount(ITessalineOutcomes* self, IdList list, std::uint32_t* count) {
    Control& c = OfOutcomes(self);
    return c.Call([&] { return GiveCount((c.Ctl().LastRetrievalOutcome().*list).size(), count); });
}

HRESULT GetIdListEntry(ITessalineOutcomes* self, IdList list, std::uint32_t index, std::int32_t* message, BSTR* uid) {
    Control& c = OfOutcomes(self);
    return c.Call([&] {
        if (uid) *uid = nullptr;
        // Refers to the control's own list without copying it; the strings handed out are made
        // from it before the call ends.
        const std::vector<RetrievalOutcome::Skipped>& entries = c.Ctl().LastRetrievalOutcome().*list;
        if (index >= entries.size()) return DISP_E_BADINDEX;
        Results results;
        results.Text(uid, entries[index].uid);
        results.Give();
        Put(message, entries[index].message);
        return S_OK;
    });
}

HRESULT GetRetrievalSkippedCount(ITessalineOutcomes* self, std::uint32_t* count) {
    return GetIdListCount(self, &RetrievalOutcome::skipped, count);
}

HRESULT GetRetrievalSkipped(ITessalineOutcomes* self, std::uint32_t index, std::int32_t* message, BSTR* uid) {
    return GetIdListEntry(self, &RetrievalOutcome::skipped, index, message, uid);
}

HRESULT GetRetrievalExpiredCount(ITessalineOutcomes* self, std::uint32_t* count) {
    return GetIdListCount(self, &RetrievalOutcome::expired, count);
}

HRESULT GetRetrievalExpired(ITessalineOutcomes* self, std::uint32_t index, std::int32_t* message, BSTR* uid) {
    return GetIdListEntry(self, &RetrievalOutcome::expired, index, message, uid);
}

HRESULT GetRetrievalDeliveryCount(ITessalineOutcomes* self, std::uint32_t* count) {
    Control& c = OfOutcomes(self);
    return c.Call([&] { return GiveCount(c.Ctl().LastRetrievalOutcome().deliveries.size(), count); });
}

// Two strings per entry, made by one Results: if the second cannot be made, the first is freed and
// both out pointers stay null.
HRESULT GetRetrievalDelivery(ITessalineOutcomes* self, std::uint32_t index, std::int32_t* message, BSTR* uid,
                             VARIANT_BOOL* delivered, BSTR* detail) {
    Control& c = OfOutcomes(self);
    return c.Call([&] {
        if (uid) *uid = nullptr;
        if (detail) *detail = nullptr;
        const std::vector<RetrievalOutcome::Delivery>& deliveries = c.Ctl().LastRetrievalOutcome().deliveries;
        if (index >= deliveries.size()) return DISP_E_BADINDEX;
        const RetrievalOutcome::Delivery& d = deliveries[index];
        Results results;
        results.Text(uid, d.uid);
        results.Text(detail, d.detail);
        results.Give();
        Put(message, d.message);
        Put(delivered, d.delivered ? VARIANT_TRUE : VARIANT_FALSE);
        return S_OK;
    });
}

// A retrieval that failed may leave the flags shorter than the rows: those rows were not cut.
HRESULT GetRetrievalRowMayBeCut(ITessalineOutcomes* self, std::uint32_t index, VARIANT_BOOL* mayBeCut) {
    Control& c = OfOutcomes(self);
    return c.Call([&] {
        if (!mayBeCut) return E_POINTER;
        const RetrievalOutcome& o = c.Ctl().LastRetrievalOutcome();
        if (index >= o.numbers.size()) return DISP_E_BADINDEX;
        *mayBeCut = index < o.mayBeCut.size() && o.mayBeCut[index] ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    });
}

HRESULT GetUidsUnavailable(ITessalineOutcomes* self, BSTR* reason) {
    Control& c = OfOutcomes(self);
    return c.Call([&] {
        if (!reason) return E_POINTER;
        *reason = NewString(c.Ctl().LastRetrievalOutcome().uidsUnavailable);
        return S_OK;
    });
}

HRESULT GetRetrievalTooLargeCount(ITessalineOutcomes* self, std::uint32_t* count) {
    Control& c = OfOutcomes(self);
    return c.Call([&] { return GiveCount(c.Ctl().LastRetrievalOutcome().tooLarge.size(), count); });
}

// size is a 64-bit number, like the limit in SetMaxMessageSize, so sizes beyond 4 GiB come out
// whole.
HRESULT GetRetrievalTooLarge(ITessalineOutcomes* self, std::uint32_t index, std::int32_t* message, BSTR* uid,
                             std::uint64_t* size) {
    Control& c = OfOutcomes(self);
    return c.Call([&] {
        if (uid) *uid = nullptr;
        const std::vector<RetrievalOutcome::Large>& large = c.Ctl().LastRetrievalOutcome().tooLarge;
        if (index >= large.size()) return DISP_E_BADINDEX;
        Results results;
        results.Text(uid, large[index].uid);
        results.Give();
        Put(message, large[index].message);
        Put(size, large[index].size);
        return S_OK;
    });
}

HRESULT GetSizesUnavailable(ITessalineOutcomes* self, BSTR* reason) {
    Control& c = OfOutcomes(self);
    return c.Call([&] {
        if (!reason) return E_POINTER;
        *reason = NewString(c.Ctl().LastRetrievalOutcome().sizesUnavailable);
        return S_OK;
    });
}

// ITessalineMessages.
Control& OfMessages(ITessalineMessages* self) { return ObjectOf<Control, ITessalineMessagesVtbl>(self); }

// Makes the view that the GetView functions read. The old view goes first, so that after a failure
// they answer that there is no view and do not show an earlier message as if it were the one asked
// for.
HRESULT ViewMessage(ITessalineMessages* self, std::int32_t message) {
    Control& c = OfMessages(self);
    return c.CallMessages([&](std::string&) {
        c.View().reset();
        // The interface takes 32 bits and the control an Integer. Without this test the cast could
        // turn a number outside its range into that of another message. It throws the control's
        // own kind of error, so the scode and the text for GetMessagesFailure come about as they
        // would from the control.
        if (message < std::numeric_limits<Integer>::min() || message > std::numeric_limits<Integer>::max())
            throw Error(Errc::out_of_range, "there is no message " + std::to_string(message) + " to view");
        c.View() = c.Ctl().ViewMessage(static_cast<Integer>(message));
        return S_OK;
    });
}

// The second way to a view, from a message the host already has. It does not ask the control for
// anything, so it works without a retrieval; each unit of the string stands for one byte of the
// message.
HRESULT ParseMessage(ITessalineMessages* self, BSTR message) {
    Control& c = OfMessages(self);
    return c.CallMessages([&](std::string& refusal) {
        c.View().reset();
        std::string bytes;
        if (!ReadString(message, bytes)) {
            refusal = "the message is not 8-bit: a unit above 255";
            return E_INVALIDARG;
        }
        c.View() = MessageView::Parse(bytes);
        return S_OK;
    });
}

// A getter of the view, its strings null until given: E_UNEXPECTED where there is no view.
template <typename Body>
HRESULT ReadView(ITessalineMessages* self, std::initializer_list<BSTR*> strings, Body&& body) {
    Control& c = OfMessages(self);
    return c.CallMessages([&](std::string& refusal) {
        // Nulled before the view is looked for, so that strings are null on every failure past the
        // thread check: no view, a wrong index or no memory. The getters without strings pass an
        // empty list.
        for (BSTR* out : strings)
            if (out) *out = nullptr;
        if (!c.View()) {
            refusal = "there is no view: ViewMessage or ParseMessage makes one";
            return E_UNEXPECTED;
        }
        // body sees the view as const, so a getter cannot alter what the next one reads. The codes
        // it returns itself, such as DISP_E_BADINDEX, leave refusal empty, and GetMessagesFailure
        // then gives an empty text.
        return body(static_cast<const MessageView&>(*c.View()));
    });
}

// Gives four texts at once; a caller interested in one passes null for the others, and no string
// is made for those.
HRESULT GetViewFields(ITessalineMessages* self, BSTR* subject, BSTR* messageId, BSTR* text, BSTR* raw) {
    return ReadView(self, {subject, messageId, text, raw}, [&](const MessageView& view) {
        Results results;
        results.Text(subject, view.subject);
        results.Text(messageId, view.messageId);
        results.Text(text, view.text);
        results.Text(raw, view.raw);
        results.Give();
        return S_OK;
    });
}

// Gives the date both as written and as understood. When it could not be understood, the numbers
// are 0, which is also the valid start of 1970 in UTC, so a caller has to look at parsed before
// using them.
HRESULT GetViewDate(ITessalineMessages* self, BSTR* text, VARIANT_BOOL* parsed, std::int64_t* unixSeconds,
                    std::int32_t* offsetMinutes) {
    return ReadView(self, {text}, [&](const MessageView& view) {
        Results results;
        results.Text(text, view.dateText);
        results.Give();
        Put(parsed, view.date ? VARIANT_TRUE : VARIANT_FALSE);
        Put(unixSeconds, view.date ? view.date->time.time_since_epoch().count() : 0);
        Put(offsetMinutes, view.date ? view.date->zoneOffset.count() : 0);
        return S_OK;
    });
}

// The mailboxes of a field, or null for an unknown field; From holds one where it names any.
const std::vector<Mailbox>* MailboxesOf(const MessageView& view, std::int32_t field, std::vector<Mailbox>& from) {
    switch (field) {
        case TESSALINE_VIEW_FROM:
            // A message has one sender, but the caller sees a list as for To and Cc, so it is put
            // into the caller's vector: one entry where a name or an address is present, none
            // where both are empty. The vector has to come from the caller because the returned
            // pointer refers to it after this function has ended.
            if (!view.from.address.empty() || !view.from.name.empty()) from.push_back(view.from);
            return &from;
        case TESSALINE_VIEW_TO: return &view.to;
        case TESSALINE_VIEW_CC: return &view.cc;
        default: return nullptr;
    }
}

HRESULT GetViewMailboxCount(ITessalineMessages* self, std::int32_t field, std::uint32_t* count) {
    return ReadView(self, {}, [&](const MessageView& view) {
        std::vector<Mailbox> from;
        const std::vector<Mailbox>* list = MailboxesOf(view, field, from);
        if (!list) return E_INVALIDARG;
        return GiveCount(list->size(), count);
    });
}

// Builds the list anew for each index; the view does not change between the calls, so the indexes
// agree with the count from GetViewMailboxCount.
HRESULT GetViewMailbox(ITessalineMessages* self, std::int32_t field, std::uint32_t index, BSTR* name,
                       BSTR* address) {
    return ReadView(self, {name, address}, [&](const MessageView& view) {
        std::vector<Mailbox> from;
        const std::vector<Mailbox>* list = MailboxesOf(view, field, from);
        if (!list) return E_INVALIDARG;
        if (index >= list->size()) return DISP_E_BADINDEX;
        Results results;
        results.Text(name, (*list)[index].name);
        results.Text(address, (*list)[index].address);
        results.Give();
        return S_OK;
    });
}

HRESULT GetViewAttachmentCount(ITessalineMessages* self, std::uint32_t* count) {
    return ReadView(self, {}, [&](const MessageView& view) { return GiveCount(view.attachments.size(), count); });
}

// contents carries the attachment's bytes as one unit per byte, and they may include 0. A caller
// therefore needs the BSTR's own length and not the first 0 as the end.
HRESULT GetViewAttachment(ITessalineMessages* self, std::uint32_t index, BSTR* fileName, BSTR* contentType,
                          BSTR* contents) {
    return ReadView(self, {fileName, contentType, contents}, [&](const MessageView& view) {
        if (index >= view.attachments.size()) return DISP_E_BADINDEX;
        const Attachment& file = view.attachments[index];
        Results results;
        results.Text(fileName, file.fileName);
        results.Text(contentType, file.contentType);
        results.Text(contents, file.bytes);
        results.Give();
        return S_OK;
    });
}

HRESULT GetViewProblemCount(ITessalineMessages* self, std::uint32_t* count) {
    return ReadView(self, {}, [&](const MessageView& view) { return GiveCount(view.problems.size(), count); });
}

HRESULT GetViewProblem(ITessalineMessages* self, std::uint32_t index, BSTR* problem) {
    return ReadView(self, {problem}, [&](const MessageView& view) {
        if (index >= view.problems.size()) return DISP_E_BADINDEX;
        Results results;
        results.Text(problem, view.problems[index]);
        results.Give();
        return S_OK;
    });
}

// The ids of a list separated by blanks or line breaks; the fault of the first that cannot be an
// id, where there is one.
std::string ReadUidList(const std::string& list, std::set<std::string>& uids) {
    // Each round skips the separators, takes the text up to the next one and goes on from there.
    // For "a1 b2" the first round takes 0 to 2, the second starts at 3 and takes the rest. A list
    // that is empty or holds only separators gives no ids and no fault, and an id listed twice is
    // kept once.
    std::size_t at = 0;
    while ((at = list.find_first_not_of(" \t\r\n", at)) != std::string::npos) {
        // After the last id no separator need follow: the search then gives npos, and the minimum
        // turns it into the length of the list.
        const std::size_t end = std::min(list.find_first_of(" \t\r\n", at), list.size());
        std::string uid = list.substr(at, end - at);
        if (std::string fault = UidFault(uid); !fault.empty()) return fault;
        uids.insert(std::move(uid));
        at = end;
    }
    return "";
}

// Replaces the whole set of known ids between retrievals, without making a new control.
// VARIANT_FALSE turns the option off and list is not read; otherwise an empty list still turns it
// on, with no id known.
HRESULT SetKnownUids(ITessalineMessages* self, VARIANT_BOOL asking, BSTR list) {
    Control& c = OfMessages(self);
    return c.CallMessages([&](std::string& refusal) {
        if (asking == VARIANT_FALSE) {
            c.SetKnownUids(std::nullopt);
            return S_OK;
        }
        std::string text;
        if (!ReadString(list, text)) {
            refusal = "the unique ids are not 8-bit text: a character above U+00FF";
            return E_INVALIDARG;
        }
        std::set<std::string> uids;
        // The list is read to its end before the control sees it, so one faulty id refuses them
        // all and the set in force stays as it was.
        if (refusal = ReadUidList(text, uids); !refusal.empty()) return E_INVALIDARG;
        c.SetKnownUids(std::move(uids));
        return S_OK;
    });
}

// Replaces the expired ids in the same way. There is no switch here: an empty list is how they are
// cleared.
HRESULT SetExpiredUids(ITessalineMessages* self, BSTR list) {
    Control& c = OfMessages(self);
    return c.CallMessages([&](std::string& refusal) {
        std::string text;
        if (!ReadString(list, text)) {
            refusal = "the unique ids are not 8-bit text: a character above U+00FF";
            return E_INVALIDARG;
        }
        std::set<std::string> uids;
        if (refusal = ReadUidList(text, uids); !refusal.empty()) return E_INVALIDARG;
        c.SetExpiredUids(std::move(uids));
        return S_OK;
    });
}

HRESULT GetMessagesFailure(ITessalineMessages* self, BSTR* message) {
    Control& c = OfMessages(self);
    // Checks the thread and uses Guard by itself, not CallMessages. That function would overwrite
    // the stored text with the success of this very call, and a second reading would find nothing.
    if (!c.OnOwnerThread()) return RPC_E_WRONG_THREAD;
    return Guard([&] {
        if (!message) return E_POINTER;
        *message = NewString(c.MessagesFailure());
        return S_OK;
    });
}

// The ids that the dual table passes to the accessor templates; they must agree with the cases of
// Field. There is no 0x4003000C in either place.
constexpr std::int32_t kLocalEmailAddress = 0x40030000, kRemoteEmailAddress = 0x40030001, kLocalPassword = 0x40030002,
                       kRecNumMess = 0x40030003, kRecDate = 0x40030004, kRecFrom = 0x40030005,
                       kRecSubject = 0x40030006, kRecMessage = 0x40030007, kRecCompleteMessage = 0x40030008,
                       kSendSubject = 0x40030009, kSendMessage = 0x4003000A, kFlgBusy = 0x4003000B,
                       kFlgDelete = 0x4003000D;

// The order is the binary layout of the interface, since C callers reach each function by its
// place in the table. Each property has its getter before its setter. recCompleteMessage has three
// places, as let and set are separate entries there, and the same function fills both.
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

// The functions of IUnknown come first in this table as in the others, so any of the interface
// pointers can be used as an IUnknown.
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
    // Passed on to the object, which answers with its dual face: asked through the connection
    // point or through another face, IUnknown is then the same pointer. Asking here for the dual
    // interface fails; the way there leads over IUnknown or the container.
    if (SameGuid(riid, TessalineIidIUnknown())) return c.QueryInterface(riid, ppv);
    if (!SameGuid(riid, TessalineIidIConnectionPoint())) return E_NOINTERFACE;
    c.AddRef();
    *ppv = self;
    return S_OK;
}

// AddRef and Release count on the whole object, so a host that holds only the connection point
// keeps the control alive. QueryInterface is the one of the three that has its own version here.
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

// The places are fixed by the header's declaration, so a new function goes where the header has
// it, not where it fits by topic. The compiler catches a swap only where the signatures differ:
// SetMessageId and SetInReplyTo could change places without an error.
const ITessalineOptionsVtbl kOptionsTable = {
    QueryInterfaceOf<ITessalineOptions, ITessalineOptionsVtbl>,
    AddRefOf<ITessalineOptions, ITessalineOptionsVtbl>,
    ReleaseOf<ITessalineOptions, ITessalineOptionsVtbl>,
    SetTimeout,
    AddRoute,
    SetSecurity,
    SetServer,
    SetPort,
    SetCaFile,
    SetSmtpUser,
    SetSmtpPassword,
    SetInsecureSkipCertificateVerification,
    SetInsecureAllowAuthWithoutTls,
    SetPipelining,
    GetRefusal,
    SetRetrieval,
    AddKnownUid,
    ClearKnownUids,
    SetChunking,
    SetInternetMessage,
    SetFromName,
    SetPop3Login,
    SetSmtpLogin,
    SetOAuth2Token,
    SetPop3User,
    SetDiscovery,
    SetMaildirDelivery,
    SetMboxDelivery,
    SetMdaDelivery,
    AddExpiredUid,
    ClearExpiredUids,
    SetMaxMessageSize,
    SetHeadersOfLarge,
    AddRecipient,
    ClearRecipients,
    SetMessageId,
    SetInReplyTo,
    AddReference,
    ClearReferences,
    SetProxy,
    SetHeloName,
    SetDsn,
    AddPinnedPublicKey,
    ClearPinnedPublicKeys,
    SetClientCertificate,
};

// Here too the order follows the interface and not the order of definition above. Many count
// functions share one signature, so a wrong place among them would compile and give hosts the
// count of another list.
const ITessalineOutcomesVtbl kOutcomesTable = {
    QueryInterfaceOf<ITessalineOutcomes, ITessalineOutcomesVtbl>,
    AddRefOf<ITessalineOutcomes, ITessalineOutcomesVtbl>,
    ReleaseOf<ITessalineOutcomes, ITessalineOutcomesVtbl>,
    GetSendOutcome,
    GetRetrievalOutcome,
    GetRetrievalCount,
    GetRetrievalEntry,
    GetSendMessageId,
    GetRetrievalRowCount,
    GetRetrievalRow,
    GetRetrievalSkippedCount,
    GetRetrievalSkipped,
    GetUidsUnavailable,
    GetRetrievalDeliveryCount,
    GetRetrievalDelivery,
    GetRetrievalRowMayBeCut,
    GetRetrievalExpiredCount,
    GetRetrievalExpired,
    GetRetrievalTooLargeCount,
    GetRetrievalTooLarge,
    GetSizesUnavailable,
    GetSentMessage,
    CheckServers,
    GetCheckOutcome,
    GetCheckOfferedCount,
    GetCheckOffered,
    GetSendNoteCount,
    GetSendNote,
};

// SetExpiredUids stands after GetMessagesFailure and apart from SetKnownUids; the places must stay
// as the interface declares them.
const ITessalineMessagesVtbl kMessagesTable = {
    QueryInterfaceOf<ITessalineMessages, ITessalineMessagesVtbl>,
    AddRefOf<ITessalineMessages, ITessalineMessagesVtbl>,
    ReleaseOf<ITessalineMessages, ITessalineMessagesVtbl>,
    ViewMessage,
    ParseMessage,
    GetViewFields,
    GetViewDate,
    GetViewMailboxCount,
    GetViewMailbox,
    GetViewAttachmentCount,
    GetViewAttachment,
    GetViewProblemCount,
    GetViewProblem,
    SetKnownUids,
    GetMessagesFailure,
    SetExpiredUids,
};

}  // namespace

// Makes a control for the class factory's callers and gives out the interface asked for. A null
// riid is refused by QueryInterface, and the control made for it is freed again. If the
// constructor throws, Guard gives the HRESULT and *ppv stays null.
HRESULT CreateControl(const IID* riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    return Guard([&] {
        OwnerThread::Current()->DestroyAdopted();  // what other threads let go of meanwhile
        auto* control = new Control();
        HRESULT hr = control->QueryInterface(riid, ppv);
        control->Release();  // the query's reference is the caller's; a failed query frees it
        return hr;
    });
}

}  // namespace tessaline::automation
