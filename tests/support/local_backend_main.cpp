// Runs the local backend on this machine so that a station can be pointed at
// it: seeds one operator and a few events, prints the base URL and every
// passcode it "sends".
//
//   korimbet-local-backend [--port N] [--operator E-MAIL]

#include "support/local_backend.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>

using kr::test::LocalBackend;

namespace {

// Flushes after each line because stdout is block-buffered when piped to a file or another
// process; without it a passcode could stay in the buffer while the operator waits for it.
void print(const std::string &line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Sets up two events in different stages: the gala grants the operator approved host access, the
// fair grants nothing, so the access request can be tried as well. The printed payloads are the
// texts a station has to scan.
void seed(LocalBackend &backend, const std::string &email)
{
    const kr::Timestamp now = kr::Clock::system().now();
    const std::string user = backend.addOperator({.displayName = "Local operator",
                                                  .email = email,
                                                  .whatsappPhone = "+2348000000000",
                                                  .roles = {"host"}});
    print("Operator: " + email + " (WhatsApp +2348000000000)");

    const std::string gala = backend.addEvent({.name = "Korimbet Local Gala",
                                               .startsAt = now.addSeconds(3 * 3600),
                                               .venueSummary = "Loopback Hall",
                                               .lifecycle = "upcoming"});
    backend.grantAccess(gala, user, "approved", "host");
    backend.setCaptureMode(gala, kr::GuestCaptureMode::optional);
    // A saved guest for captures to match: details for the open ticket that carry this e-mail lead
    // to a guest confirmation instead of a direct admission.
    backend.addGuest(gala, "Amaka Obi", "amaka@example.test");
    const struct {
        const char *code;
        const char *holder;
        bool assigned;
    } tickets[] = {{"LOCAL-GALA-001", "Chidi Okafor", true},
                   {"LOCAL-GALA-002", "Funmi Ade", true},
                   {"LOCAL-GALA-003", "Open ticket", false}};
    int index = 0;
    for (const auto &ticket : tickets) {
        // Counts from 1, so the first ticket gets "gala-guest-1" and "gala-issued-1". The third is
        // unassigned and gets an empty guest ticket id but still "gala-issued-3".
        ++index;
        const std::string payload = std::string("KORIMBET:") + ticket.code;
        backend.putTicket(gala, {.payload = payload,
                                 .guestTicketUuid = ticket.assigned ? "gala-guest-" + std::to_string(index) : "",
                                 .issuedTicketUuid = "gala-issued-" + std::to_string(index),
                                 .holderName = ticket.holder,
                                 .assigned = ticket.assigned});
        print("  ticket " + payload + " (" + ticket.holder + ")");
    }
    print("Event: Korimbet Local Gala " + gala + " (approved, guest details optional)");

    const std::string fair = backend.addEvent({.name = "Korimbet Street Fair",
                                               .startsAt = now.addSeconds(30 * 3600),
                                               .venueSummary = "Port 0 Square",
                                               .admissionTimeContractVersion = 1});
    backend.putTicket(fair, {.payload = "KORIMBET:FAIR-001", .guestTicketUuid = "fair-guest-1", .holderName = "Ife"});
    print("Event: Korimbet Street Fair " + fair + " (access not requested yet)");
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription("A local stand-in for the Korimbet backend on 127.0.0.1.");
    parser.addHelpOption();
    const QCommandLineOption portOption("port", "Port to listen on (0: any free port).", "port", "8787");
    const QCommandLineOption operatorOption("operator", "E-mail address of the seeded operator.", "e-mail",
                                            "operator@korimbet.test");
    parser.addOption(portOption);
    parser.addOption(operatorOption);
    // Handles --help and unknown options by itself and ends the process there, so the code below
    // sees a command line that parsed.
    parser.process(app);

    bool ok = false;
    const uint port = parser.value(portOption).toUInt(&ok);
    // Text such as "abc" or "-1" clears ok, while 70000 parses and needs the range test. Without
    // it the cast to quint16 would wrap, and 65536 would become 0, which asks for any free port.
    if (!ok || port > 65535) {
        std::fprintf(stderr, "Invalid port: %s\n", qPrintable(parser.value(portOption)));
        return 2;
    }
    LocalBackend backend;
    // A result of 0 means that listening failed. The exit code 1 keeps this apart from a bad
    // argument, which ends with 2.
    if (backend.listen(quint16(port)) == 0) {
        std::fprintf(stderr, "Cannot listen on 127.0.0.1:%u\n", port);
        return 1;
    }
    // Connected before the event loop starts, so the first passcode a station requests is already
    // printed.
    QObject::connect(&backend, &LocalBackend::passcodeIssued, [](const QString &identifier, const QString &code) {
        print("Passcode for " + identifier.toStdString() + ": " + code.toStdString());
    });
    print("Korimbet local backend on " + backend.baseUrl().toString().toStdString());
    print("Build the station with -DKORIMBET_API_BASE_URL=" + backend.baseUrl().toString().toStdString());
    seed(backend, parser.value(operatorOption).toStdString());
    return app.exec();
}
