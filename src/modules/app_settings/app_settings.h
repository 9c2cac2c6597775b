#pragma once
// Built-in constants of the application. One instance per process; class
// attributes are static members (a few are replaced at start-up by the window
// chrome), properties are const accessors.

#include <QString>
#include <QStringList>

#include <optional>
#include <utility>
#include <vector>

class Settings {
public:
    // The process's single instance.
    static Settings& instance();
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

    // Window and animation measures.
    static inline bool ENABLE_CUSTOM_TITLE_BAR = true;
    static inline int MENU_WIDTH = 240;
    static inline int LEFT_BOX_WIDTH = 240;
    static inline int RIGHT_BOX_WIDTH = 240;
    static inline int TIME_ANIMATION = 500;

    // Style fragments appended to and later removed from style sheets by exact
    // text, so every character counts.
    static QString BTN_LEFT_BOX_COLOR;
    static QString BTN_RIGHT_BOX_COLOR;
    static QString MENU_SELECTED_STYLESHEET;

    static QString CREDITS_LABEL;
    static QString description;
    static QString titleLeftApp;
    static QString titleLeftDescription;
    static inline int PAGE_SIZE = 300;

    // The update service: host from the build, path "/update".
    static QString check_version_url;

    // Jewellery mode. ZHUBAO_DETECT is read once when the folder defaults are built.
    static inline bool thumbnail_Switch_zhubao = true;
    static inline bool ZHUBAO_DETECT = false;

    // Default data folders (Windows form; the settings store maps them to this platform).
    static QString thumbnail_folder;
    static QString data_index_folder;
    static QString temp_folder;
    static QString all_data_folder;

    static const QStringList ALLOWED_IMAGE_FORMATS_END_WITH;
    static const QStringList ALLOWED_VIDEO_FORMATS_END_WITH;
    static const QString ALLOWED_IMAGE_FORMATS;

    // Subject categories in their fixed order; one maps to no detector class.
    using CategoryTable = std::vector<std::pair<QString, std::optional<QString>>>;
    static const CategoryTable MAIN_BODY_DICT;

    // The subject categories a partial-picture search looks for (the texts of
    // the category choice's buttons, "人脸" included), and the one rule for a
    // stored choice: a category of this list stands as it is; anything else
    // (an older settings file's "鞋靴", an empty value) counts as "其他".
    static const QStringList SUBJECT_CATEGORIES;
    static QString subject_category(const QString& stored);

    // Properties.
    QString SOFT_VERSION() const { return QStringLiteral("3.0.0"); }
    QString PLATFORM() const { return QStringLiteral("image_search"); }
    int EMB_SIZE() const { return 512; }
    QString Feature_Model() const { return QStringLiteral("model/img_model.onnx"); }
    QString Text_Model() const { return QStringLiteral("model/txt_model.onnx"); }
    QString DT_MODEL() const { return QStringLiteral("model/img2_model.onnx"); }
    QString ZHUBAO_MODEL() const { return QStringLiteral("libopenblas64__vzy0.3.21-gcc_10_3_0.dll"); }
    QString FACE_DET_MODEL() const { return QStringLiteral("qt6tifwidgetsd3.dll"); }
    QString FACE_DET_MODEL2() const { return QStringLiteral("model/FaceDetector.onnx"); }
    QString FACE_REC_MODEL() const { return QStringLiteral("qt6tifwidgetsr3.dll"); }
    QString FACE_REC_MODEL2() const { return QStringLiteral("model/FaceRec.onnx"); }

    // Model keys and the weight shift are secrets: they come from the settings
    // (environment ORIVENTA_<NAME>, else the settings file member <NAME>) with
    // built-in defaults. Never log them.
    QString MODEL_KEY() const;
    QString MODEL_DET() const;
    QString FACE_DET_KEY() const;
    QString ZHUBAO_KEY() const { return MODEL_KEY(); }
    QString FACE_REC_KEY() const { return FACE_DET_KEY(); }
    // The `offset` constant by which protected embedding models are shifted
    // (settings member / environment name "weight_offset").
    double weight_offset() const;
    static double offset() { return instance().weight_offset(); }

    // Rebuilds the four folder defaults from ZHUBAO_DETECT (done once at start;
    // tests use it to check the jewellery column).
    static void build_folder_defaults();

private:
    Settings() = default;
};
