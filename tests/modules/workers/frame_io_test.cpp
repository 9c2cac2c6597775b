#include "modules/workers/frame_io_p.h"

#include <gtest/gtest.h>

#include <QCborMap>
#include <QtEndian>

#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

struct SocketPair {
    int fds[2] = {-1, -1};
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
    ~SocketPair()
    {
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    }
};

// Parts larger than the first block the reader allocates grow as their bytes
// arrive and still come through bit for bit.
TEST(FrameReader, LargeAttachmentArrivesWhole)
{
    SocketPair pair;
    WorkerMessage sent(QCborMap{{QStringLiteral("k"), 1}});
    QByteArray big(qsizetype(150) << 20, Qt::Uninitialized);
    for (qsizetype i = 0; i < big.size(); i += 4096)
        big[i] = char(i / 4096);
    big[big.size() - 1] = 'z';
    sent.attachments.append(big);
    std::thread writer([&] {
        QString error;
        EXPECT_EQ(frame_io::write_frame(pair.fds[1], sent, frame_io::Deadline(30000), &error),
                  frame_io::IoStatus::Done)
            << error.toStdString();
    });
    frame_io::FrameReader reader;
    WorkerMessage got;
    QString error;
    bool oom = false;
    EXPECT_EQ(reader.read(pair.fds[0], frame_io::Deadline(30000), &got, &error, &oom), frame_io::IoStatus::Done)
        << error.toStdString();
    writer.join();
    ASSERT_EQ(got.attachments.size(), 1);
    EXPECT_TRUE(got.attachments[0] == big);
    EXPECT_EQ(got.body, sent.body);
}

// A frame that declares a huge part and then stops is an error, not a wait
// and not an allocation of what was only declared.
TEST(FrameReader, DeclaredButMissingPartIsAnError)
{
    SocketPair pair;
    QByteArray frame("ORVQ");
    char word[8];
    qToBigEndian<quint32>(1, word);
    frame.append(word, 4); // body length
    qToBigEndian<quint32>(1, word);
    frame.append(word, 4); // one attachment
    qToBigEndian<quint64>(quint64(1900) << 20, word);
    frame.append(word, 8);
    frame.append(char(0xf6)); // CBOR null body
    frame.append("only a few bytes");
    ASSERT_EQ(write(pair.fds[1], frame.constData(), size_t(frame.size())), frame.size());
    close(pair.fds[1]);
    pair.fds[1] = -1;
    frame_io::FrameReader reader;
    WorkerMessage got;
    QString error;
    bool oom = false;
    EXPECT_EQ(reader.read(pair.fds[0], frame_io::Deadline(5000), &got, &error, &oom), frame_io::IoStatus::Error);
    EXPECT_FALSE(oom);
    EXPECT_TRUE(error.contains(QStringLiteral("ended in the middle"))) << error.toStdString();
}

} // namespace
