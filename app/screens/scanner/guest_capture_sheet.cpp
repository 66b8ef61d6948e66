/*
 * Collects an operator's answers on two sheets, guest details for a ticket and a choice among
 * matching guests, and hands them to the waiting read. Each opener takes a shared pointer to the
 * model's answer, gives the model to a route and waits for the push to end. The model stores the
 * answer before it finishes, so the opener can read it once the model is gone, and an empty one
 * means the sheet closed unanswered. The functions at the end wrap the openers as callbacks for
 * the scan controller.
 */
#include "screens/scanner/guest_capture_sheet.h"

#include "core/errors.h"
#include "core/text.h"
#include "ui/dialogs.h"
#include "ui/qml_module.h"

#include <QVariantMap>

namespace kr {

namespace {

constexpr const char *kRequiredInstruction = "Enter a full name and an email address or WhatsApp number to check in.";
constexpr const char *kOptionalInstruction = "Add the guest\u2019s name and contact details, or skip to check in.";
constexpr const char *kMalformedAnswer = "The guest match answer is malformed.";

// White space alone counts as nothing typed, so skip() does not ask about a field holding only
// spaces.
bool hasText(const QString &field)
{
    return !text::trimWhiteSpace(field.toStdString()).empty();
}

// The text members among `keys` of a candidate that are not empty.
QStringList textsOf(const Json &candidate, std::initializer_list<const char *> keys)
{
    // The result follows the order of `keys`, not of the JSON. Missing members and values that are
    // not strings are passed over without an error.
    QStringList texts;
    for (const char *key : keys) {
        const auto found = candidate.find(key);
        if (found != candidate.end() && found->is_string() && !found->get_ref<const std::string &>().empty())
            texts.append(QString::fromStdString(found->get<std::string>()));
    }
    return texts;
}

} // namespace

// ---- Capture sheet -------------------------------------------------------------

GuestCaptureSheetModel::GuestCaptureSheetModel(QPointer<Navigator> navigator, TicketSnapshot ticket,
                                               GuestCapturePolicy policy, QObject *parent)
    : PageModel(parent), _navigator(std::move(navigator)), _ticket(std::move(ticket)), _policy(std::move(policy))
{
    // The index stays 0, the first entry, if the default code is not in the list.
    const auto all = CapturePhoneCountry::all();
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].isoCode == kDefaultCaptureCountryCode)
            _countryIndex = int(i);
    }
}

QString GuestCaptureSheetModel::instruction() const
{
    return QString::fromUtf8(_policy.mode() == GuestCaptureMode::required ? kRequiredInstruction
                                                                          : kOptionalInstruction);
}

// Shared by the three text setters. An unchanged text returns early and sends no signal. The new
// text has to be stored before validationMessage() runs, since that reads the fields.
void GuestCaptureSheetModel::setText(QString &field, const QString &text)
{
    if (field == text)
        return;
    field = text;
    // A message shown goes once what it asked for is fixed.
    if (!_error.isEmpty() && validationMessage() != _error)
        _error.clear();
    Q_EMIT changed();
}

// Runs the same validation as checkIn() and drops the contact it builds. Because both take the
// message from the same exception, setText() can compare it with the one shown.
QString GuestCaptureSheetModel::validationMessage() const
{
    try {
        GuestCaptureContact::validated(_email.toStdString(), _fullName.toStdString(), _whatsappPhone.toStdString(),
                                       countryCode().toStdString());
        return {};
    } catch (const GuestCaptureValidationException &failure) {
        return QString::fromUtf8(failure.what());
    }
}

// The field is worked out from the wording of the message, so changing the validator's texts can
// move the mark to another field. The phone test needs both parts: "Enter an email or WhatsApp
// number." ends like a phone message but does not start with "Enter a valid", so it falls through
// to the email field.
QString GuestCaptureSheetModel::errorField() const
{
    if (_error.isEmpty())
        return {};
    if (_error.contains(QStringLiteral("WhatsApp number.")) && _error.startsWith(QStringLiteral("Enter a valid")))
        return QStringLiteral("whatsappPhone");
    if (_error.contains(QStringLiteral("full name")) || _error.startsWith(QStringLiteral("Full name")))
        return QStringLiteral("fullName");
    return QStringLiteral("email");
}

void GuestCaptureSheetModel::setFullName(const QString &text)
{
    setText(_fullName, text);
}

void GuestCaptureSheetModel::setEmail(const QString &text)
{
    setText(_email, text);
}

void GuestCaptureSheetModel::setWhatsappPhone(const QString &text)
{
    setText(_whatsappPhone, text);
}

// Entries keep the order of CapturePhoneCountry::all(), because _countryIndex is used as an index
// into that same list.
QVariantList GuestCaptureSheetModel::countries() const
{
    QVariantList entries;
    for (const auto &country : CapturePhoneCountry::all()) {
        const QString name = QString::fromUtf8(country.name.data(), qsizetype(country.name.size()));
        const QString dial = QString::fromUtf8(country.dialCode.data(), qsizetype(country.dialCode.size()));
        // The arg() call with two arguments fills both places in one pass, so a percent sign in
        // the name is not taken for a place marker.
        entries.append(QVariantMap{
            {QStringLiteral("label"), QStringLiteral("%1 (+%2)").arg(name, dial)},
            {QStringLiteral("code"), QString::fromUtf8(country.isoCode.data(), qsizetype(country.isoCode.size()))}});
    }
    return entries;
}

// Refusing an index outside the list keeps _countryIndex valid for countryCode(), which reads the
// list without a check.
void GuestCaptureSheetModel::setCountryIndex(int index)
{
    if (index == _countryIndex || index < 0 || size_t(index) >= CapturePhoneCountry::all().size())
        return;
    _countryIndex = index;
    Q_EMIT changed();
}

QString GuestCaptureSheetModel::countryCode() const
{
    const auto code = CapturePhoneCountry::all()[size_t(_countryIndex)].isoCode;
    return QString::fromUtf8(code.data(), qsizetype(code.size()));
}

// The one place where this sheet's answer is written. _submitting is set first so that checkIn()
// and skip() do nothing from here on, and the decision is stored before finish() because the
// opener reads it after the sheet closes.
void GuestCaptureSheetModel::answerWith(GuestCaptureDecision decision)
{
    _submitting = true;
    *_answer = std::move(decision);
    Q_EMIT changed();
    finish(true);
}

void GuestCaptureSheetModel::checkIn()
{
    if (_submitting)
        return;
    // A validation failure leaves _submitting false, so the operator can correct the text and try
    // again.
    try {
        auto contact = GuestCaptureContact::validated(_email.toStdString(), _fullName.toStdString(),
                                                      _whatsappPhone.toStdString(), countryCode().toStdString());
        _error.clear();
        answerWith(GuestCaptureDecision::withDetails(std::move(contact)));
    } catch (const GuestCaptureValidationException &failure) {
        _error = QString::fromUtf8(failure.what());
        Q_EMIT changed();
    }
}

void GuestCaptureSheetModel::skip()
{
    if (_submitting || _asking)
        return;
    // With nothing typed there is nothing to lose, so the answer is given without a question.
    if (!hasText(_fullName) && !hasText(_email) && !hasText(_whatsappPhone)) {
        answerWith(GuestCaptureDecision::withoutDetails());
        return;
    }
    startDetached(confirmSkip(), "discard-guest-capture");
}

QCoro::Task<void> GuestCaptureSheetModel::confirmSkip()
{
    // Taken before the wait, because the model may be destroyed while the question is open and
    // `this` could then no longer be tested.
    const QPointer<GuestCaptureSheetModel> self(this);
    // Keeps a second tap on skip from opening a second question.
    _asking = true;
    const bool discard = co_await confirm(_navigator, {QStringLiteral("discard-guest-capture"),
                                                       QStringLiteral("Discard guest details?"),
                                                       QStringLiteral("This ticket will be checked in without the "
                                                                      "details you entered."),
                                                       QStringLiteral("Keep editing"),
                                                       QStringLiteral("Discard and check in")});
    // The sheet may have closed while the question was open.
    if (!self || !route() || !route()->isActive())
        co_return;
    _asking = false;
    // checkIn() is not held back by _asking, so _submitting is tested again: an answer already
    // given must not be replaced by one without details.
    if (discard && !_submitting)
        answerWith(GuestCaptureDecision::withoutDetails());
}

// ---- Match chooser ------------------------------------------------------------------

GuestMatchChooserModel::GuestMatchChooserModel(std::vector<Json> candidates, Json confirmation, QObject *parent)
    : PageModel(parent), _confirmation(std::move(confirmation))
{
    // Every candidate must hold a string "guest_uuid". That is not checked here;
    // showGuestMatchChooser() does it before it builds the model. A missing or empty name only
    // changes the title to "Guest".
    for (const auto &candidate : candidates) {
        const QStringList names = textsOf(candidate, {"full_name"});
        _rows.append(QVariantMap{
            {QStringLiteral("title"), names.isEmpty() ? QStringLiteral("Guest") : names.front()},
            {QStringLiteral("subtitle"), textsOf(candidate, {"masked_email", "masked_phone"}).join(QChar('\n'))},
            {QStringLiteral("guestUuid"), QString::fromStdString(candidate["guest_uuid"].get<std::string>())}});
    }
}

void GuestMatchChooserModel::select(int row)
{
    if (row < 0 || row >= _rows.size())
        return;
    // The choice is kept as the guest's id, not as a row number, since the id is what confirm()
    // sends back.
    const QString id = _rows[row].toMap().value(QStringLiteral("guestUuid")).toString();
    if (id == _selectedId)
        return;
    _selectedId = id;
    Q_EMIT changed();
}

void GuestMatchChooserModel::confirm()
{
    // Without a selection the sheet stays open and _choice stays empty, which the opener would
    // read as no choice.
    if (_selectedId.isEmpty())
        return;
    *_choice = Json{{"guest_uuid", _selectedId.toStdString()}, {"guest_confirmation", _confirmation}};
    finish(true);
}

// ---- Entries ------------------------------------------------------------------------

QCoro::Task<GuestCaptureDecision> openGuestCaptureSheet(QPointer<Navigator> navigator, TicketSnapshot ticket,
                                                        GuestCapturePolicy policy)
{
    if (!navigator)
        co_return GuestCaptureDecision::cancel();
    auto model = std::make_unique<GuestCaptureSheetModel>(navigator, std::move(ticket), std::move(policy));
    // Fetched before the model is moved into the route; afterwards `model` is null.
    const auto answer = model->answer();
    co_await navigator->push(RouteRequest::sheet(QString::fromUtf8(GuestCaptureSheetModel::routeName),
                                                 qmlFile(QStringLiteral("screens/scanner/GuestCaptureSheet.qml")),
                                                 std::move(model)));
    co_return answer->value_or(GuestCaptureDecision::cancel());
}

QCoro::Task<std::optional<Json>> showGuestMatchChooser(QPointer<Navigator> navigator, Json answer)
{
    std::vector<Json> candidates;
    // An answer that is not an object, or has no "candidates", counts as having no matches. A
    // "candidates" that is not a list is an error.
    if (answer.is_object()) {
        const auto listed = answer.find("candidates");
        if (listed != answer.end() && !listed->is_array())
            throw FormatError(kMalformedAnswer);
        if (listed != answer.end()) {
            for (const auto &candidate : *listed) {
                // Entries that are not objects are skipped, but an object without a string id
                // fails the whole answer, as it could not be confirmed if chosen.
                if (!candidate.is_object())
                    continue;
                const auto id = candidate.find("guest_uuid");
                if (id == candidate.end() || !id->is_string())
                    throw FormatError(kMalformedAnswer);
                candidates.push_back(candidate);
            }
        }
    }
    // Comes after the checks, so a malformed answer throws even when there is no navigator to show
    // a sheet.
    if (candidates.empty() || !navigator)
        co_return std::nullopt;
    // `answer` is an object here, since only an object can have filled `candidates`. A missing
    // confirmation is passed on as JSON null.
    const auto confirmation = answer.find("guest_confirmation");
    auto model = std::make_unique<GuestMatchChooserModel>(
        std::move(candidates), confirmation == answer.end() ? Json() : *confirmation);
    const auto choice = model->choice();
    co_await navigator->push(RouteRequest::sheet(QString::fromUtf8(GuestMatchChooserModel::routeName),
                                                 qmlFile(QStringLiteral("screens/scanner/GuestMatchChooser.qml")),
                                                 std::move(model)));
    co_return *choice;
}

ScanController::RequestGuestCapture guestCaptureRequester(QPointer<Navigator> navigator)
{
    // The lambda only starts the coroutine and passes it a copy of the pointer, so the running
    // task does not depend on the lambda's captures. If the navigator is gone by then, the result
    // is a cancellation.
    return [navigator](TicketSnapshot ticket, GuestCapturePolicy policy) {
        return openGuestCaptureSheet(navigator, std::move(ticket), std::move(policy));
    };
}

ScanController::ConfirmGuestMatch guestMatchConfirmer(QPointer<Navigator> navigator)
{
    return [navigator](Json answer) { return showGuestMatchChooser(navigator, std::move(answer)); };
}

} // namespace kr
