/*
 * Defines the application's constants and looks up the few values that can be overridden at run
 * time. The statics are built in the order they stand here, and that order matters: the image
 * filter is made from the extension list above it, and the folder defaults are filled in once the
 * folder strings exist. The model keys and the weight shift are looked up on each call instead,
 * first in the environment, then in the settings store, then from a built-in default.
 */
#include "app_settings.h"

#include "modules/settings/setting_manager.h"

#include <cstdlib>

#ifndef ORIVENTA_UPDATE_HOST
// A build that sets its own host must define it as a quoted string literal, because
// check_version_url joins it to the text around it at compile time.
#define ORIVENTA_UPDATE_HOST "update.oriventa.invalid"
#endif

namespace {

QString buildImageFilter(const QStringList& exts)
{
    QStringList patterns;
    for (const auto& e : exts)
        patterns << QStringLiteral("*.") + e;
    for (const auto& e : exts)
        patterns << QStringLiteral("*.") + e.toUpper();
    return patterns.join(QLatin1Char(' '));
}

QString secret(const char* name, const char* fallback)
{
    // A variable that is set but empty counts as not set.
    if (const char* env = std::getenv((std::string("ORIVENTA_") + name).c_str()); env && *env)
        return QString::fromUtf8(env);
    const Json v = SettingsManager::instance().get_value(name);
    // A stored empty string is returned as it is; only a missing member or one of another type
    // leads to the fallback.
    if (v.is_string())
        return QString::fromStdString(v.get<std::string>());
    return QString::fromLatin1(fallback);
}

} // namespace

QString Settings::BTN_LEFT_BOX_COLOR = QStringLiteral("background-color: rgb(44, 49, 58);");
QString Settings::BTN_RIGHT_BOX_COLOR = QStringLiteral("background-color: #ff79c6;");
QString Settings::MENU_SELECTED_STYLESHEET = QStringLiteral(
    "\n    border-left: 22px solid qlineargradient(spread:pad, x1:0.034, y1:0, x2:0.216, y2:0, "
    "stop:0.499 rgba(255, 121, 198, 255), stop:0.5 rgba(85, 170, 255, 0));\n    background-color: rgb(40, 44, 52);\n    ");
QString Settings::CREDITS_LABEL;
QString Settings::description = QStringLiteral("Oriventa");
QString Settings::titleLeftApp;
QString Settings::titleLeftDescription;
QString Settings::check_version_url = QStringLiteral("https://" ORIVENTA_UPDATE_HOST "/update");

// Empty until build_folder_defaults runs during static initialization. These definitions must stay
// above g_folders_built, or the strings would be constructed after they were assigned.
QString Settings::thumbnail_folder;
QString Settings::data_index_folder;
QString Settings::temp_folder;
QString Settings::all_data_folder;

// Written in lower case and without a dot, as buildImageFilter adds "*." and the upper-case forms
// itself.
const QStringList Settings::ALLOWED_IMAGE_FORMATS_END_WITH = {
    QStringLiteral("blp"),   QStringLiteral("psd"),   QStringLiteral("bufr"),  QStringLiteral("grib"),
    QStringLiteral("hdf"),   QStringLiteral("jp2"),   QStringLiteral("j2k"),   QStringLiteral("jpc"),
    QStringLiteral("jpf"),   QStringLiteral("jpx"),   QStringLiteral("j2c"),   QStringLiteral("tif"),
    QStringLiteral("tiff"),  QStringLiteral("xcf"),   QStringLiteral("cdr"),   QStringLiteral("eps"),
    QStringLiteral("ps"),    QStringLiteral("exr"),   QStringLiteral("mng"),   QStringLiteral("rgb"),
    QStringLiteral("rgba"),  QStringLiteral("sgi"),   QStringLiteral("tga"),   QStringLiteral("webp"),
    QStringLiteral("xpm"),   QStringLiteral("emf"),   QStringLiteral("ppm"),   QStringLiteral("jpg"),
    QStringLiteral("png"),   QStringLiteral("jpeg"),  QStringLiteral("ico"),   QStringLiteral("gbr"),
    QStringLiteral("pnm"),   QStringLiteral("gif"),   QStringLiteral("fit"),   QStringLiteral("fits"),
    QStringLiteral("fli"),   QStringLiteral("pbm"),   QStringLiteral("pgm"),   QStringLiteral("pat"),
    QStringLiteral("jng"),   QStringLiteral("jxl"),   QStringLiteral("dcm"),   QStringLiteral("dicom"),
    QStringLiteral("im1"),   QStringLiteral("im8"),   QStringLiteral("im24"),  QStringLiteral("im32"),
    QStringLiteral("rs"),    QStringLiteral("sun"),   QStringLiteral("ai"),    QStringLiteral("jfif"),
    QStringLiteral("pcc"),   QStringLiteral("pfm"),   QStringLiteral("bitmap"), QStringLiteral("xbm"),
    QStringLiteral("ras"),   QStringLiteral("bmp"),   QStringLiteral("bw"),    QStringLiteral("dds"),
    QStringLiteral("pcx"),
};

const QStringList Settings::ALLOWED_VIDEO_FORMATS_END_WITH = {
    QStringLiteral("mp4"), QStringLiteral("flv"),  QStringLiteral("mov"),
    QStringLiteral("mkv"), QStringLiteral("webm"), QStringLiteral("avi"),
};

// Must stay below the extension list: statics of one source file are initialized in order of
// definition, and further up this would read a list not yet constructed.
const QString Settings::ALLOWED_IMAGE_FORMATS = buildImageFilter(Settings::ALLOWED_IMAGE_FORMATS_END_WITH);

// A vector of pairs keeps the order given here. Several names share one value ("服装" and "上衣" are
// both "0"), so a value cannot be turned back into a name. The entry without a value has to be
// tested before its optional is read.
const Settings::CategoryTable Settings::MAIN_BODY_DICT = {
    {QStringLiteral("服装"), QStringLiteral("0")},
    {QStringLiteral("上衣"), QStringLiteral("0")},
    {QStringLiteral("下装"), QStringLiteral("2")},
    {QStringLiteral("裙装"), QStringLiteral("1")},
    {QStringLiteral("内衣"), QStringLiteral("21")},
    {QStringLiteral("鞋靴"), QStringLiteral("4")},
    {QStringLiteral("箱包"), QStringLiteral("3")},
    {QStringLiteral("珠宝配饰"), QStringLiteral("5")},
    {QStringLiteral("美妆"), QStringLiteral("7")},
    {QStringLiteral("家具"), QStringLiteral("9")},
    {QStringLiteral("手机壳"), QStringLiteral("-2")},
    {QStringLiteral("灯饰"), QStringLiteral("-2")},
    {QStringLiteral("纽扣"), QStringLiteral("5")},
    {QStringLiteral("无主体(整体识别)"), std::nullopt},
    {QStringLiteral("玩具"), QStringLiteral("10")},
    {QStringLiteral("瓶饮"), QStringLiteral("7")},
    {QStringLiteral("数码家电"), QStringLiteral("22")},
    {QStringLiteral("五金"), QStringLiteral("22")},
    {QStringLiteral("人脸"), QStringLiteral("298")},
    {QStringLiteral("所有主体(行业)"), QStringLiteral("-2")},
};

// Not interchangeable with the names in MAIN_BODY_DICT: that table has "灯饰" where this list has
// "灯具", so subject_category turns "灯饰" into "其他".
const QStringList Settings::SUBJECT_CATEGORIES = {
    QStringLiteral("珠宝"), QStringLiteral("上衣"), QStringLiteral("服装"), QStringLiteral("鞋子"),
    QStringLiteral("箱包"), QStringLiteral("家具"), QStringLiteral("玩具"), QStringLiteral("裤子"),
    QStringLiteral("裙装"), QStringLiteral("内衣"), QStringLiteral("化妆品"), QStringLiteral("瓶饮"),
    QStringLiteral("数码"), QStringLiteral("配饰"), QStringLiteral("手机壳"), QStringLiteral("其他"),
    QStringLiteral("灯具"), QStringLiteral("人脸")};

// The comparison is exact. "其他" is itself in the list, so the result is always a listed category
// and applying the rule twice changes nothing; keep that entry if the list is edited.
QString Settings::subject_category(const QString& stored)
{
    return SUBJECT_CATEGORIES.contains(stored) ? stored : QStringLiteral("其他");
}

// Overwrites all four folders. Changing ZHUBAO_DETECT later has no effect on them until this is
// called again.
void Settings::build_folder_defaults()
{
    // The subfolder names differ between the two modes as well as the root ("thumbnail_folder"
    // against "thumbnail"), so all four are set together.
    if (ZHUBAO_DETECT) {
        thumbnail_folder = QStringLiteral("D:\\QuenraVist-zhubao3\\thumbnail_folder");
        data_index_folder = QStringLiteral("D:\\QuenraVist-zhubao3\\data_index_folder");
        temp_folder = QStringLiteral("D:\\QuenraVist-zhubao3\\temp_folder");
        all_data_folder = QStringLiteral("D:\\QuenraVist-zhubao3");
    } else {
        thumbnail_folder = QStringLiteral("D:\\QuenraVist3\\thumbnail");
        data_index_folder = QStringLiteral("D:\\QuenraVist3\\index");
        temp_folder = QStringLiteral("D:\\QuenraVist3\\temp");
        all_data_folder = QStringLiteral("D:\\QuenraVist3");
    }
}

namespace {
// The folder defaults are chosen when the constants are first built.
const bool g_folders_built = (Settings::build_folder_defaults(), true);
} // namespace

// Built on the first call, which C++ makes safe when several threads arrive at once.
Settings& Settings::instance()
{
    static Settings settings;
    return settings;
}

// Looked up anew on each call; ZHUBAO_KEY returns this same value.
QString Settings::MODEL_KEY() const
{
    return secret("MODEL_KEY", "rQ3h8Y_Fm27KIHK1NMOsgWk8-SJYEIePSY1zIKXIynW=");
}

QString Settings::MODEL_DET() const
{
    return secret("MODEL_DET", "WEAFKLwM18xq6PaJ6_r-ZF9Gl4llOMwImr37aHZ9m1g=");
}

// FACE_REC_KEY returns this value too, so overriding it changes both face models' keys.
QString Settings::FACE_DET_KEY() const
{
    return secret("FACE_DET_KEY", "pCZUmi0n_6kRyB9AeCmA05YbDFsJQIGbxYEuO5XHGNX=");
}

double Settings::weight_offset() const
{
    // The test for empty text matters: strtod would read it as 0 and the end check below would
    // accept it.
    if (const char* env = std::getenv("ORIVENTA_weight_offset"); env && *env) {
        char* end = nullptr;
        const double v = std::strtod(env, &end);
        // The whole text must be a number: "0.25" is taken, while "0.25x" stops at the x and the
        // settings are asked instead.
        if (end && *end == '\0')
            return v;
    }
    const Json v = SettingsManager::instance().get_value("weight_offset");
    // Only a JSON number counts; a stored text "0.25" is passed over and gives 0.5.
    if (v.is_number())
        return v.get<double>();
    return 0.5;
}
