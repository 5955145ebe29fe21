// DKIM: the relaxed forms, header parsing, the fields signed, the keys the settings name, the
// signature itself (checked with OpenSSL's verify over the data we expect), and which mail a
// delivery signs. Python's dkim module verifies real copies in tests/e2e/test_dkim.py.
#include "TestSupport.h"
#include "deliver/Delivery.h"
#include "dkim/Dkim.h"
#include "dkim/DkimVerify.h"
#include "tests/support/DkimKeys.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <sys/stat.h>
#include <tuple>

namespace {

// Writes a key file with `mode` into the program folder and names it in the settings.
void PutKey(const ProgramFolder& pf, const QString& name, const QByteArray& pem, int mode, QString& setting)
{
    pf.Write(name, pem);
    ::chmod(QFile::encodeName(pf.Path(name)).constData(), mode_t(mode));
    setting = name;
}

// The tags of a DKIM-Signature field, unfolded.
QMap<QByteArray, QByteArray> Tags(const QByteArray& field)
{
    QMap<QByteArray, QByteArray> tags;
    for (const QByteArray& tag : field.mid(field.indexOf(':') + 1).replace("\r\n", "").split(';')) {
        const qsizetype eq = tag.indexOf('=');
        tags[tag.left(eq).trimmed()] = QByteArray(tag.mid(eq + 1)).replace(" ", "").replace("\t", "");
    }
    return tags;
}

// A table whose test maps one text to another: columns "in" and "out".
void Pairs(std::initializer_list<std::tuple<const char*, QByteArray, QByteArray>> rows)
{
    QTest::addColumn<QByteArray>("in");
    QTest::addColumn<QByteArray>("out");
    for (const auto& [name, in, out] : rows)
        QTest::newRow(name) << in << out;
}

Lines DkimLines(const Lines& log)
{
    Lines found;
    for (const QByteArray& line : log)
        if (line.contains("DKIM")) found << line;
    return found;
}


}

class TestDkim : public QObject {
    Q_OBJECT
    Settings keys_;   // the DKIM settings of the test

private slots:
    void init()
    {
        mdlCommon::ServerDomain = "Example.Test";
        keys_ = Settings();
        keys_.DkimSelector = "sel";
        keys_.DkimEd25519Selector = "sel-ed";
        Dkim::Unload();
    }
    void cleanupTestCase() { Dkim::Unload(); }

    // One field in relaxed form: name in lower case, unfolded, blanks run together, none
    // around the colon or at the end.
    void relaxedHeader_data()
    {
        Pairs({
            {"RFC 6376 3.4.5, A", "A: X\r\n", "a:X\r\n"},
            {"RFC 6376 3.4.5, B", "B : Y\t\r\n\tZ  \r\n", "b:Y Z\r\n"},
            {"folded after the colon", "Subject:\r\n  x\r\n", "subject:x\r\n"},
            {"no line end", "Subject: x", "subject:x\r\n"},
            {"8-bit kept", "Subject: caf\xc3\xa9  \xff\r\n", "subject:caf\xc3\xa9 \xff\r\n"},
        });
    }
    void relaxedHeader()
    {
        QFETCH(QByteArray, in); QFETCH(QByteArray, out);
        QCOMPARE(Dkim::RelaxedHeader(in), out);
    }

    // A stored body in relaxed form: blanks run together, none at a line's end, empty lines at
    // the end left out, one CR LF at the end of a body that has text; one stuffed dot taken off.
    void relaxedBody_data()
    {
        Pairs({
            {"RFC 6376 3.4.5", " C \r\nD \t E\r\n\r\n\r\n", " C\r\nD E\r\n"},
            {"empty", "", ""},
            {"empty lines inside kept", "a\r\n\r\n\r\nb\r\n", "a\r\n\r\n\r\nb\r\n"},
            {"blank line inside emptied", "a\r\n \t \r\nb\r\n", "a\r\n\r\nb\r\n"},
            {"no final line end", "a  b", "a b\r\n"},
            {"stuffed dots", "..leading\r\n...two\r\n..\r\na.\r\n ..x\r\n..  \r\n",
             ".leading\r\n..two\r\n.\r\na.\r\n ..x\r\n.\r\n"},
            {"8-bit and NUL", QByteArray("caf\xc3\xa9\x00  \xff\r\n", 11), QByteArray("caf\xc3\xa9\x00 \xff\r\n", 10)},
        });
        const QByteArray y(100000, 'y'), z(100000, 'z'), empties = QByteArray(100000, '\n').replace("\n", "\r\n");
        QTest::newRow("line longer than a piece") << y + " \t " + z + " \r\n" << y + " " + z + "\r\n";
        QTest::newRow("empty lines longer than a piece") << "a\r\n" + empties + "b\r\n\r\n" << "a\r\n" + empties + "b\r\n";
        QByteArray many, manyRelaxed;   // more than one piece handed to the hash
        for (int i = 0; i < 30000; ++i) {
            many += "line " + QByteArray::number(i) + " \t end \r\n" + (i % 7 ? "" : "\r\n");
            manyRelaxed += "line " + QByteArray::number(i) + " end\r\n" + (i % 7 ? "" : "\r\n");
        }
        QTest::newRow("many pieces") << many + "\r\n\r\n" << manyRelaxed;
    }
    void relaxedBody()
    {
        QFETCH(QByteArray, in); QFETCH(QByteArray, out);
        QCOMPARE(Dkim::RelaxedBody(in), out);
        int pieces = 0;
        QByteArray joined;
        Dkim::RelaxedBody(in, [&](QByteArrayView p) { ++pieces; joined += p; });
        QCOMPARE(joined, out);
        QCOMPARE(pieces > 1, out.size() > 64 * 1024);
    }

    // h=: the fields worth signing as often as present (any letter case), From once more.
    void signedNames_data()
    {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<QByteArray>("names");
        QTest::newRow("no From still lists it") << QByteArray("Subject: s\r\n") << QByteArray("from:subject");
        QTest::newRow("others left out") << QByteArray("Received: x\r\nReturn-Path: <a@b>\r\nX-Mailer: m\r\nFrom: a@b\r\nComments: c\r\nKeywords: k\r\n")
                                         << QByteArray("from:from");
        QTest::newRow("letter case, twice") << QByteArray("to: a\r\nFrom: f\r\nTO: b\r\n") << QByteArray("from:from:to:to");
        QTest::newRow("all, in our order")
            << QByteArray("List-Archive: 1\r\nList-Owner: 1\r\nList-Post: 1\r\nList-Subscribe: 1\r\nList-Unsubscribe: 1\r\nList-Help: 1\r\n"
                          "List-Id: 1\r\nResent-Cc: 1\r\nResent-To: 1\r\nResent-From: 1\r\nResent-Date: 1\r\nContent-Transfer-Encoding: 1\r\n"
                          "Content-Type: 1\r\nMIME-Version: 1\r\nReferences: 1\r\nIn-Reply-To: 1\r\nReply-To: 1\r\nMessage-ID: 1\r\nDate: 1\r\n"
                          "Subject: 1\r\nCc: 1\r\nTo: 1\r\nFrom: 1\r\n")
            << QByteArray("from:from:to:cc:subject:date:message-id:reply-to:in-reply-to:references:mime-version:content-type:"
                          "content-transfer-encoding:resent-date:resent-from:resent-to:resent-cc:list-id:list-help:list-unsubscribe:"
                          "list-subscribe:list-post:list-owner:list-archive");
    }
    void signedNames()
    {
        QFETCH(QByteArray, header); QFETCH(QByteArray, names);
        const Mail::Header h(header);
        QVERIFY(h.Readable());
        QCOMPARE(Dkim::SignedNames(h.Fields()).join(':'), names);
    }

    // The keys of the settings: an RSA key its owner's alone signs; one others may read, one
    // that cannot be read or one of the wrong kind is left out with one line.
    void load_data()
    {
        QTest::addColumn<QByteArray>("rsa");   // "RSA", "RSA512", "ED25519", "garbage", "missing", ""
        QTest::addColumn<int>("rsaMode");
        QTest::addColumn<QByteArray>("ed");
        QTest::addColumn<int>("edMode");
        QTest::addColumn<QString>("selector");
        QTest::addColumn<QString>("log");   // regular expression of all lines, joined by " | "
        QTest::addColumn<QByteArray>("signs");
        const QString signing = "DKIM: signing mail of example\\.test with sel\\._domainkey \\(rsa-sha256, 2048 bits\\)";
        QTest::newRow("none") << QByteArray() << 0600 << QByteArray() << 0 << "sel" << "" << QByteArray();
        QTest::newRow("RSA") << QByteArray("RSA") << 0600 << QByteArray() << 0 << "sel" << "^" + signing + "$" << QByteArray("rsa-sha256");
        QTest::newRow("both") << QByteArray("RSA") << 0600 << QByteArray("ED25519") << 0600 << "sel"
                              << "^" + signing + " and sel-ed\\._domainkey \\(ed25519-sha256\\)$" << QByteArray("rsa-sha256, ed25519-sha256");
        QTest::newRow("RSA 0644") << QByteArray("RSA") << 0644 << QByteArray() << 0 << "sel"
                                  << "^DKIM: key file \\S+/rsa\\.pem may be read by others \\(mode 0644\\); it is not used until only its owner "
                                     "may \\(chmod 600\\); mail goes out unsigned$" << QByteArray();
        QTest::newRow("Ed25519 0604: RSA only") << QByteArray("RSA") << 0600 << QByteArray("ED25519") << 0604 << "sel"
                                                << "^DKIM: key file \\S+/ed\\.pem may be read by others \\(mode 0604\\).*; signing with rsa-sha256 only \\| "
                                                   + signing + "$" << QByteArray("rsa-sha256");
        QTest::newRow("Ed25519 alone") << QByteArray() << 0 << QByteArray("ED25519") << 0600 << "sel"
                                       << "^DKIM: DkimEd25519Key is used only beside DkimKey; mail goes out unsigned$" << QByteArray();
        QTest::newRow("Ed25519 as DkimKey") << QByteArray("ED25519") << 0600 << QByteArray() << 0 << "sel" << "^DKIM: key file \\S+ holds no RSA key; mail goes out unsigned$"
                                            << QByteArray();
        QTest::newRow("RSA as Ed25519 key") << QByteArray("RSA") << 0600 << QByteArray("RSA") << 0600 << "sel"
                                            << "^DKIM: key file \\S+/ed\\.pem holds no Ed25519 key; signing with rsa-sha256 only \\| " + signing + "$"
                                            << QByteArray("rsa-sha256");
        QTest::newRow("short RSA") << QByteArray("RSA512") << 0600 << QByteArray() << 0 << "sel" << "^DKIM: the RSA key in \\S+ has 512 bits; at least 1024 are needed"
                                   << QByteArray();
        QTest::newRow("missing") << QByteArray("missing") << 0600 << QByteArray() << 0 << "sel" << "^DKIM: cannot read key file \\S+/rsa\\.pem: .*mail goes out unsigned$"
                                 << QByteArray();
        QTest::newRow("bad selector") << QByteArray("RSA") << 0600 << QByteArray() << 0 << "a/b" << "^DKIM: \"a/b\" is not a selector" << QByteArray();
    }
    void load()
    {
        QFETCH(QByteArray, rsa); QFETCH(int, rsaMode); QFETCH(QByteArray, ed); QFETCH(int, edMode); QFETCH(QString, selector); QFETCH(QString, log);
        QFETCH(QByteArray, signs);
        ProgramFolder pf;
        keys_.DkimSelector = selector;
        const auto pem = [](const QByteArray& kind) {
            return kind == "RSA512" ? Rsa512().pem : kind == "garbage" ? QByteArray("-----BEGIN PRIVATE KEY-----\nAAAA\n") : kind == "RSA" ? Rsa().pem : Ed().pem;
        };
        if (rsa == "missing")
            keys_.DkimKey = "rsa.pem";
        else if (!rsa.isEmpty())
            PutKey(pf, "rsa.pem", pem(rsa), rsaMode, keys_.DkimKey);
        if (!ed.isEmpty())
            PutKey(pf, "ed.pem", pem(ed), edMode, keys_.DkimEd25519Key);
        const QString lines = QString::fromUtf8(Dkim::Load(keys_).join(" | "));
        QVERIFY2(log.isEmpty() ? lines.isEmpty() : QRegularExpression(log).match(lines).hasMatch(), qPrintable(lines));
        QCOMPARE(Dkim::Enabled(), !signs.isEmpty());
        const Dkim::Signature s = Dkim::Sign("From: a@example.test\r\n\r\nx\r\n", 1700000000, true);
        QCOMPARE(s.summary, signs.isEmpty() ? QByteArray() : "d=example.test s=" + selector.toUtf8() + " (" + signs + ")");
    }

    // The signature: folded below 78 characters, the tags as meant, a body hash of the relaxed
    // body, and signatures the verifier passes (python3-dkim checks them in test_dkim.py).
    void signature()
    {
        ProgramFolder pf;
        const QByteArray rsa = Rsa().pem, ed = Ed().pem;
        PutKey(pf, "rsa.pem", rsa, 0600, keys_.DkimKey);
        PutKey(pf, "ed.pem", ed, 0600, keys_.DkimEd25519Key);
        keys_.DkimSelector = "a-rather-long-selector-name.for-folding";
        Dkim::Load(keys_);
        const QByteArray text = "Received: from elsewhere\r\nTo: first@x.test\r\nFrom:  Demo \t <demo@example.test>  \r\nSubject: one\r\n\ttwo\r\n"
                                "X-Other: o\r\nto: second@x.test\r\nMessage-ID: <1@example.test>\r\n\r\n..dot  line\r\n\r\n";
        const Dkim::Signature s = Dkim::Sign(text, 1700000000, false);
        QVERIFY2(s.error.isEmpty(), s.error.constData());
        QCOMPARE(s.summary, QByteArray("d=example.test s=a-rather-long-selector-name.for-folding (rsa-sha256, ed25519-sha256)"));
        const QList<QByteArray> lines = s.header.chopped(2).split('\n');
        for (const QByteArray& line : lines) {
            QVERIFY2(line.size() <= 77 && line.endsWith('\r') == (&line != &lines.last()), line.constData());
            QVERIFY2(line.startsWith("DKIM-Signature: ") || line.startsWith('\t'), line.constData());
        }
        const QByteArray bodyHash = QCryptographicHash::hash(".dot line\r\n", QCryptographicHash::Sha256).toBase64();
        const qsizetype second = s.header.indexOf("DKIM-Signature:", 1);
        QVERIFY(second > 0);
        for (const auto& [field, ed25519] : {std::pair{s.header.left(second), false}, std::pair{s.header.mid(second), true}}) {
            const auto tags = Tags(field);
            QCOMPARE(tags.keys(), (QList<QByteArray>{"a", "b", "bh", "c", "d", "h", "s", "t", "v"}));
            QCOMPARE(tags["a"], ed25519 ? QByteArray("ed25519-sha256") : QByteArray("rsa-sha256"));
            QCOMPARE(tags["c"] + ' ' + tags["d"] + ' ' + tags["t"] + ' ' + tags["v"], QByteArray("relaxed/relaxed example.test 1700000000 1"));
            QCOMPARE(tags["s"], ed25519 ? QByteArray("sel-ed") : keys_.DkimSelector.toUtf8());
            QCOMPARE(tags["h"], QByteArray("from:from:to:to:subject:message-id"));
            QCOMPARE(tags["bh"], bodyHash);
        }
        Dns::Table keys;
        keys.Add(keys_.DkimSelector.toUtf8() + "._domainkey.example.test", Dns::Type::Txt, Rsa().record);
        keys.Add("sel-ed._domainkey.example.test", Dns::Type::Txt, Ed().record);
        const auto found = DkimVerify::Verify(keys, s.header + text, 1700000000);
        QVERIFY(found.size() == 2 && found[0].result == DkimVerify::Result::Pass && found[1].result == DkimVerify::Result::Pass);
    }

    // Which deliveries are signed: mail from a trusted client (RelayNetworks or logged in) whose
    // envelope sender or From: is in the served domain, and every notice; one log line each.
    // The signature sits on top of the text, under the trace headers of the copy.
    void deliveries_data()
    {
        QTest::addColumn<bool>("notice");
        QTest::addColumn<QByteArray>("client");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QByteArray>("sender");
        QTest::addColumn<QByteArray>("from");
        QTest::addColumn<QByteArray>("log");   // "" when not signed
        const QByteArray ours = "demo@example.test", foreign = "x@elsewhere.test", signedLine = "2-DKIM signed d=example.test s=sel (rsa-sha256)";
        QTest::newRow("local network, our sender") << false << QByteArray("127.0.0.1") << "" << ours << foreign << signedLine;
        QTest::newRow("local network, our From") << false << QByteArray("127.0.0.1") << "" << foreign << QByteArray("Demo <demo@EXAMPLE.test.>") << signedLine;
        QTest::newRow("logged in elsewhere") << false << QByteArray("192.0.2.7") << "taro" << QByteArray("taro@example.test") << QByteArray("taro@example.test")
                                             << signedLine;
        QTest::newRow("untrusted client") << false << QByteArray("192.0.2.7") << "" << ours << ours << QByteArray();
        QTest::newRow("subdomain is foreign") << false << QByteArray("127.0.0.1") << "" << QByteArray("a@sub.example.test") << QByteArray("a@sub.example.test")
                                              << QByteArray();
        QTest::newRow("From display name only") << false << QByteArray("127.0.0.1") << "" << foreign << QByteArray("\"demo@example.test\" <x@elsewhere.test>")
                                                << QByteArray();
        QTest::newRow("empty sender") << false << QByteArray("127.0.0.1") << "" << QByteArray() << foreign << QByteArray();
        QTest::newRow("notice") << true << QByteArray() << "" << QByteArray() << QByteArray("MAILER-DAEMON@example.test")
                                << QByteArray("Notice-DKIM signed d=example.test s=sel (rsa-sha256)");
    }
    void deliveries()
    {
        QFETCH(bool, notice); QFETCH(QByteArray, client); QFETCH(QString, user); QFETCH(QByteArray, sender); QFETCH(QByteArray, from);
        QFETCH(QByteArray, log);
        Box b;
        PutKey(b.pf, "rsa.pem", Rsa().pem, 0600, keys_.DkimKey);
        Dkim::Load(keys_);
        const QByteArray text = "From: " + from + "\r\nSubject: s\r\n\r\nbody\r\n";
        Envelope m;
        m.sender = sender;
        m.recipients = {"taro@example.test"};
        m.text = text;
        m.origin = notice ? Envelope::Origin::Notice : Envelope::Origin::Smtp;
        m.helo = "c.test";
        m.client = client;
        m.user = user;
        m.index = notice ? -1 : 2;
        bool done = false;
        Deliver(b, Wired().Steps(), m, [&](const Outcome& o) { done = o.refusal.isEmpty() && o.stored == 1; });
        QVERIFY(done);
        const QByteArray stored = b.Stored();
        const QByteArray trace = notice ? "Return-Path: <>\r\n" : "Return-Path: <" + sender + ">\r\nReceived: from c.test";
        QVERIFY2(stored.startsWith(trace), stored.constData());
        const qsizetype at = stored.indexOf("DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.test;");
        QCOMPARE(DkimLines(b.log), log.isEmpty() ? Lines{} : Lines{log});
        if (log.isEmpty()) {
            QCOMPARE(at, -1);
            QVERIFY(stored.endsWith("\r\n" + text));
        } else {
            QVERIFY2(at > 0 && stored.indexOf("\r\n\r\n") > at, stored.constData());
            QVERIFY2(stored.endsWith("\r\n" + text) && stored.mid(at).indexOf("\r\nFrom: ") > 0, stored.constData());
        }
    }

    // A header that cannot be read as fields is delivered unsigned, with a line that says why.
    void unreadableHeader()
    {
        Box b;
        PutKey(b.pf, "rsa.pem", Rsa().pem, 0600, keys_.DkimKey);
        Dkim::Load(keys_);
        Envelope m;
        m.sender = "demo@example.test";
        m.recipients = {"taro@example.test"};
        m.text = "just text\r\n";
        m.client = "127.0.0.1";
        m.index = 2;
        Deliver(b, Wired().Steps(), m, [](const Outcome&) {});
        QCOMPARE(DkimLines(b.log), Lines{"2-DKIM not signed: a header line is not a field"});
        QVERIFY(b.Stored().endsWith("\r\njust text\r\n") && !b.Stored().contains("DKIM"));
    }

    // --dkim-keygen: the record publishes the key's public half in strings of at most 255
    // characters; a selector that is no plain name makes no file. The file's mode and never
    // writing over a key are tests/e2e/test_dkim.py's.
    void makeKey()
    {
        ProgramFolder pf;
        const QByteArray record = Dkim::MakeKey(pf.dir.path(), "s2024", "example.test");
        const QRegularExpression shape("^s2024\\._domainkey\\.example\\.test IN TXT \"(v=DKIM1; k=rsa; p=[A-Za-z0-9+/=]{237})\" \"([A-Za-z0-9+/=]{1,255})\"$");
        const auto m = shape.match(QString::fromLatin1(record));
        QVERIFY2(m.hasMatch(), record.constData());
        const QByteArray pem = pf.Read("s2024.private");
        EVP_PKEY* key = Private(pem);
        QVERIFY(key && EVP_PKEY_is_a(key, "RSA") && EVP_PKEY_get_bits(key) == 2048);
        unsigned char* der = nullptr;
        const int n = i2d_PUBKEY(key, &der);
        QCOMPARE(QByteArray(reinterpret_cast<char*>(der), n).toBase64(), (m.captured(1).mid(18) + m.captured(2)).toLatin1());
        OPENSSL_free(der);
        EVP_PKEY_free(key);
        QCOMPARE(QDir(pf.dir.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name), (QStringList{"DomainMX.txt", "Users.txt", "s2024.private"}));
        for (const QByteArray bad : {"../x", "", "a..b", "-a", "a_b"}) {
            const auto refused = FailureOf([&] { Dkim::MakeKey(pf.dir.path(), bad, "example.test"); });
            QVERIFY2(refused && refused->number == Err::InvalidArgument, bad.constData());
        }
    }
};

QTEST_GUILESS_MAIN(TestDkim)
#include "test_dkim.moc"
