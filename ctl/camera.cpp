// framegrab-ctl camera: the card as a PipeWire camera node until SIGINT or SIGTERM.

#include <getopt.h>

#include <cstdio>
#include <string>

#include "camera/pipewire_camera.h"
#include "card/i2c_bus.h"
#include "decoder/vocabulary.h"
#include "ctl/cli.h"
#include "ctl/commands.h"
#include "ctl/options.h"
#include "ctl/session.h"

namespace ctl {

// Parses the options, opens a session, gathers the card's state into CameraOptions and then runs
// the node until a stop is requested. A stop returns kDone; a node that ends by itself becomes a
// Failure.
int Camera(const Global& global, const Args& args)
{
    static const option longOptions[] = {{"name", required_argument, nullptr, 'N'},
                                         {"half", no_argument, nullptr, 'H'},
                                         {"input", required_argument, nullptr, 'I'},
                                         {"set", required_argument, nullptr, 'S'},
                                         {nullptr, 0, nullptr, 0}};
    camera::CameraOptions options;
    bool half = false;
    // Only collected while parsing; they reach the decoder once a session has a bus and a card
    // answers.
    CaptureSettings settings;
    Options parser("camera", args);
    for (int c; (c = parser.Next("+:", longOptions)) != -1;) {
        if (c == 'N') options.name = optarg;
        if (c == 'H') half = true;
        if (c == 'I') settings.AddInput(optarg, "camera");
        if (c == 'S') settings.AddSet(optarg, "camera");
    }
    // Checked before the session is made, so a bad command line ends here first.
    if (options.name.empty()) throw UsageError("--name needs a name", "camera");

    // The node stays while the card fails: a card that does not answer is published as
    // such (its consumers see why), and tried again while one streams.
    Session session(global, false);
    options.basePort = session.basePort();
    options.cardPresent = session.present();
    // With no card the settings are not applied and options.controls keeps its initial values.
    if (options.cardPresent) {
        try {
            settings.Apply(session.bus());
            // Read after Apply, so the node starts from the values --set and --input left in the
            // decoder. Entry i of controls belongs to entry i of kPictureControls.
            for (size_t i = 0; i < kPictureControls.size(); ++i)
                options.controls[i] = I2CReadRegister(session.bus(), kPictureControls[i].subAddress);
        } catch (const std::exception& e) {
            // Unlike an absent card, one that answers but whose decoder does not acknowledge
            // (I2CError) ends the command.
            throw Failure(e.what());
        }
    }
    capture::Engine& engine = session.engine();
    engine.SetHalfPicture(half);
    try {
        // Declared after the session whose card and engine it is given, so it is destroyed before
        // them, also when an exception leaves the block.
        camera::PipeWireCamera node(session.card(), engine, options, Log);
        char base[8];
        // At least three digits, at most four for a 16-bit port, so eight bytes are enough.
        std::snprintf(base, sizeof base, "%03X", session.basePort());
        if (!options.cardPresent) Log(std::string("no card answers at 0x") + base + "; consumers see why until one does");
        Log("the card at 0x" + std::string(base) + " is the PipeWire camera \"" + camera::NodeDescription(session.basePort()) +
            "\" (node.name " + options.name + ")");
        // Run is handed the stop test as a callable; a false result means the node ended for
        // another reason.
        const bool ok = node.Run([] { return StopRequested(); });
        if (!ok) throw Failure("PipeWire ended the camera (see above)");
        Log("stopping: the camera node goes");
    } catch (const std::runtime_error& e) {
        throw Failure(e.what());
    }
    return kDone;
}

}  // namespace ctl
