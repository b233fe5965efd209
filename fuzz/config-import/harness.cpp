// The input of "ox-config import": any file merged into a configuration
// file that already holds keys, through the function the command runs.
//
// Properties: a refused import has a message and leaves the target file
// byte for byte as it was; an accepted one leaves a target that parses,
// holds every imported key with the imported value and every other key
// with its old value, and importing the same file again writes nothing.
#include "ConfigFiles.h"
#include "FuzzSupport.h"

#include <QFileInfo>

#include <cstdint>

using namespace oxdata::detail;

namespace {

QString gImport, gTarget;

const QByteArray kTarget = R"({
    "format": 1,
    "values": {
        "networking.lan.HostName": "ox-device",
        "rms.rms.NominalVoltage": 230,
        "sys.config.Texts": ["a", "b"]
    },
    "channels": ["rms.rms"]
}
)";

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    oxfuzz::quietLogs();
    gImport = oxfuzz::workDir() + "/import.json";
    gTarget = oxfuzz::workDir() + "/config/user.json";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray text(reinterpret_cast<const char*>(data), static_cast<int>(size));
    oxfuzz::writeFile(gImport, text);
    QDir().mkpath(QFileInfo(gTarget).absolutePath());
    oxfuzz::writeFile(gTarget, kTarget);
    QFile::setPermissions(gTarget, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup);
    ConfigDocument before;
    ParseError beforeError;
    OX_FUZZ_CHECK(readConfigFile(gTarget, &before, &beforeError) == ReadStatus::Ok);

    int keys = -1, channels = -1;
    QString error;
    if (!importConfigFile(gImport, gTarget, &keys, &channels, &error)) {
        OX_FUZZ_CHECK(!error.isEmpty());
        OX_FUZZ_CHECK(oxfuzz::readFile(gTarget) == kTarget);
        return 0;
    }
    ConfigDocument incoming;
    ParseError incomingError;
    OX_FUZZ_CHECK(parseConfigDocument(text, &incoming, &incomingError));
    OX_FUZZ_CHECK(keys == incoming.values.size() && channels == incoming.channels.size());

    ConfigDocument after;
    ParseError afterError;
    OX_FUZZ_CHECK(readConfigFile(gTarget, &after, &afterError) == ReadStatus::Ok);
    for (auto it = incoming.values.constBegin(); it != incoming.values.constEnd(); ++it)
        OX_FUZZ_CHECK(after.values.value(it.key()) == it.value());
    for (auto it = before.values.constBegin(); it != before.values.constEnd(); ++it) {
        if (!incoming.values.contains(it.key()))
            OX_FUZZ_CHECK(after.values.value(it.key()) == it.value());
    }
    for (auto it = incoming.channels.constBegin(); it != incoming.channels.constEnd(); ++it)
        OX_FUZZ_CHECK(after.channels.contains(it.key()));
    for (auto it = before.channels.constBegin(); it != before.channels.constEnd(); ++it)
        OX_FUZZ_CHECK(after.channels.contains(it.key()));
    for (auto it = after.values.constBegin(); it != after.values.constEnd(); ++it)
        OX_FUZZ_CHECK(incoming.values.contains(it.key()) || before.values.contains(it.key()));
    // The target holds secrets: never readable by others.
    OX_FUZZ_CHECK(!(QFile(gTarget).permissions() & (QFileDevice::ReadOther | QFileDevice::WriteOther)));

    const QByteArray written = oxfuzz::readFile(gTarget);
    OX_FUZZ_CHECK(importConfigFile(gImport, gTarget, &keys, &channels, &error));
    OX_FUZZ_CHECK(oxfuzz::readFile(gTarget) == written);
    return 0;
}
