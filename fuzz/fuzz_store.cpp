// Text from the wire reaching the store: addresses, friendly names and list codes of any
// bytes, through every store call a handler makes.
//
// Input: operations, each an opcode byte and then up to three fields, each a length byte and
// that many bytes (Latin-1, as the server reads them).

#include "harness.h"

#include <QString>

using namespace Qt::StringLiterals;

namespace {

store::Store &theStore()
{
    fuzz::application();
    static QTemporaryDir dir;
    static std::unique_ptr<store::Store> store = [] {
        makeDatabase(dir.path(),
                     { { u"alice@x.org"_s, u"a"_s, u"Alice"_s },
                       { u"Bob@X.org"_s, u"b"_s, u"Bob"_s },
                       { u"\u00c9lodie@x.org"_s, u"e"_s, u"\u00c9lodie"_s } },
                     { { u"alice@x.org"_s, u"Bob@X.org"_s, u"fl"_s } });
        return store::Store::opendatabase(dir.path());
    }();
    return *store;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    store::Store &store = theStore();
    fuzz::Input input(data, size);
    while (!input.done()) {
        const std::uint8_t op = input.byte();
        QString field[3];
        for (QString &f : field)
            f = QString::fromLatin1(input.bytes(input.byte()));
        // A known address now and then, so that the paths past the lookup are reached.
        if (op & 0x80)
            field[0] = u"alice@x.org"_s;
        try {
            switch (op % 8) {
            case 0:
                store.userexists(field[0]);
                break;
            case 1:
                store.getpassword(field[0]);
                break;
            case 2:
                store.getfriendlyname(field[0]);
                break;
            case 3:
                store.setfriendlyname(field[0], field[1]);
                break;
            case 4:
                store.addtolist(field[0], field[1], field[2]);
                break;
            case 5:
                store.removefromlist(field[0], field[1], field[2]);
                break;
            case 6:
                store.getlist(field[1], field[0]);
                break;
            case 7:
                store.storedAddress(field[0]);
                break;
            }
        } catch (const store::Failure &) {
            // The answers the design allows: no such user, say.
        }
    }
    return 0;
}
