// The batch result on the queue: everything the save process reads comes
// back exactly; a failed batch is the empty list; malformed input is refused.
#include "pipeline_test_support.h"

#include "modules/db_manager/file_record.h"

using namespace pipeline_test;

namespace {

// Three records cover the shapes the codec must carry: a full picture, a video frame without a
// picture, and a failure that has no vectors at all.
ImageInfoFeatures sample_result()
{
    ImageInfoFeatures r;
    ImageInfoRecord a;
    a.file_id = 7305101837215801344LL;  // needs all 64 bits
    a.file_name = QStringLiteral("猫.png");
    a.file_path = QStringLiteral("/lib/pics/2020/猫.png");
    a.folder_id = 7;
    a.folder_path = QStringLiteral("/lib/pics");
    a.file_path_split = QStringLiteral("2020/猫.png");
    a.file_type = QStringLiteral("image");
    // A width of 5 gives 15 pixel bytes in rows of 16, so mistaking the row length for the pixel
    // width would show in the comparison.
    a.img_copy = noise_picture(5, 3, 1);
    a.coord = QStringLiteral("10,300,20,400,0.75,3.0;");
    a.thumbnail_folder = QStringLiteral("/thumbs/7");
    a.scan_or_in = QStringLiteral("in");
    // One recognised line is four corner points, the text and a score. Whole numbers, fractions
    // and non-ASCII text are mixed on purpose of the comparison, which expects them back as they
    // were.
    a.ocr_results = Json::parse(R"([[[[1.5,2],[3,2],[3,4],[1.5,4]],"你好 world",0.987]])");
    a.palette = std::vector<PaletteColor>{{255, 0, 0}, {1, 2, 3}};
    // Values such as 0.5 and 1e-9 are later compared for equality, so rounding on the way would be
    // noticed.
    a.color_lab_matrix = ColorMatrix{{53.24, 80.09, 67.2}, {0.5, -0.25, 1e-9}};
    a.width = 4000;
    a.height = 3000;
    r.images_info.push_back(a);

    ImageInfoRecord f;  // a video frame whose recognition failed, then a failure record
    f.file_id = 2;
    f.file_name = QStringLiteral("v.mp4");
    f.file_path = QStringLiteral("/lib/pics/v.mp4");
    f.folder_id = 7;
    f.file_type = QStringLiteral("video");
    f.ocr_error_messages = QStringLiteral("engine failed");
    f.frame_second = 2.5;
    f.del_key = 1;
    // A palette that is present but empty, unlike the third record, where none is set at all.
    f.palette = std::vector<PaletteColor>{};
    r.images_info.push_back(f);
    ImageInfoRecord bad;
    bad.file_id = 3;
    bad.file_info = QStringLiteral("cannot identify image file");
    bad.status = 1;
    // An empty list is a different value from the null left in the frame record above, and the two
    // must not be merged.
    bad.ocr_results = Json::array();
    r.images_info.push_back(bad);

    r.image_features[a.file_id] = {{QStringLiteral("0"), FeatureVector(512, 0.25f)},
                                   {QStringLiteral("face_0"), FeatureVector(512, -1.5f)}};
    // The key 2 is the frame's file_id. With two floats instead of 512, this vector shows that the
    // codec does not insist on one length.
    r.image_features[2] = {{QStringLiteral("0"), FeatureVector{1.0f, 2.0f}}};
    return r;
}

}  // namespace

TEST(ResultCodec, EveryFieldSurvivesTheQueue)
{
    const ImageInfoFeatures in = sample_result();
    QString error;
    // The result is an optional inside an optional. The outer one says whether the message was
    // well formed, the inner one whether the batch succeeded, hence the two checks before the
    // double dereference.
    const auto out = decode_image_info_features(encode_image_info_features(in), &error);
    ASSERT_TRUE(out) << error.toStdString();
    ASSERT_TRUE(*out);
    const ImageInfoFeatures& r = **out;
    ASSERT_EQ(r.images_info.size(), 3u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(image_info_record_json(r.images_info[i]), image_info_record_json(in.images_info[i])) << i;
    // The picture gets its own pixel comparison in addition to the JSON of the record.
    EXPECT_EQ(r.images_info[0].img_copy, in.images_info[0].img_copy);
    EXPECT_TRUE(r.images_info[1].img_copy.isNull());
    EXPECT_EQ(r.image_features, in.image_features);
}

TEST(ResultCodec, FailedBatchIsTheEmptyListAndMalformedMessagesAreRefused)
{
    const WorkerMessage empty = encode_image_info_features(std::nullopt);
    EXPECT_TRUE(empty.body.isArray() && empty.body.toArray().isEmpty());
    // A null error pointer is accepted here, where the message decodes without a problem.
    const auto failed = decode_image_info_features(empty, nullptr);
    ASSERT_TRUE(failed);
    EXPECT_FALSE(*failed);

    // A good message is taken apart once: element 0 of the body holds the records, element 1 the
    // vectors. Each case below changes one thing in a copy, so a refusal can be traced to that
    // change.
    WorkerMessage good = encode_image_info_features(sample_result());
    const QCborArray body = good.body.toArray();
    QCborArray records = body.at(0).toArray();
    QCborMap first = records.at(0).toMap();

    struct Case {
        const char* name;
        std::function<WorkerMessage()> make;
    };
    const std::vector<Case> cases = {
        {"one element", [&] { return WorkerMessage(QCborArray{body.at(0)}); }},
        {"a map", [&] { return WorkerMessage(QCborMap{}); }},
        {"status 2",
         [&] {
             QCborMap m = first;
             m.insert(QStringLiteral("status"), 2);
             QCborArray rs = records;
             // rs is a copy that detaches when written to, so records stays intact for the cases
             // that follow.
             rs[0] = m;
             WorkerMessage w = good;
             w.body = QCborArray{rs, body.at(1)};
             return w;
         }},
        {"missing picture attachment",
         [&] {
             WorkerMessage w = good;
             // The first record has a picture, and its bytes travel as an attachment. With the
             // list cleared, the record refers to something that is not there.
             w.attachments.clear();
             return w;
         }},
        {"palette channel 300",
         [&] {
             QCborMap m = first;
             // A colour channel ends at 255, so 300 has to be refused instead of being cut down to
             // a byte.
             m.insert(QStringLiteral("palette"), QCborArray{QCborArray{300, 0, 0}});
             QCborArray rs = records;
             rs[0] = m;
             WorkerMessage w = good;
             w.body = QCborArray{rs, body.at(1)};
             return w;
         }},
        {"vector of 5 bytes",
         [&] {
             WorkerMessage w = good;
             // A 32-bit float takes four bytes, so five bytes cannot be a whole number of values.
             w.body = QCborArray{records, QCborArray{QCborArray{1, QCborArray{QCborArray{QStringLiteral("0"),
                                                                                         QByteArray(5, 'x')}}}}};
             return w;
         }},
    };
    for (const Case& c : cases) {
        QString error;
        EXPECT_FALSE(decode_image_info_features(c.make(), &error)) << c.name;
        // The prefix tells which decoder refused the message, while the rest of the text is left
        // open.
        EXPECT_TRUE(error.startsWith(QStringLiteral("image_info_features: "))) << c.name << error.toStdString();
    }
}

TEST(ResultCodec, RecordJsonIsWhatTheLibraryDatabaseReads)
{
    const ImageInfoFeatures in = sample_result();
    // Ties the two ends together: the JSON written for a record is read by the database's own
    // parser, so a key renamed on one side fails here.
    const FileRecord a = file_record_from_json(image_info_record_json(in.images_info[0]));
    EXPECT_EQ(a.file_id, in.images_info[0].file_id);
    EXPECT_EQ(a.file_path_split, QStringLiteral("2020/猫.png"));
    ASSERT_EQ(a.ocr_texts.size(), 1u);
    EXPECT_EQ(a.ocr_texts[0], QStringLiteral("你好 world"));
    ASSERT_TRUE(a.color_lab_matrix);
    EXPECT_EQ(*a.color_lab_matrix, *in.images_info[0].color_lab_matrix);
    const FileRecord f = file_record_from_json(image_info_record_json(in.images_info[1]));
    // The del_key of 1 in the record arrives as true.
    EXPECT_TRUE(f.del_key);
    // The frame's recognition failed, so its null result must turn into no texts, not into an
    // error while parsing.
    EXPECT_TRUE(f.ocr_texts.empty());
    EXPECT_FALSE(f.color_lab_matrix);
}
