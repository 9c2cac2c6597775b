/*
 * Keeps the default settings of an added folder, repairs stored ones and works out which model
 * files the chosen features need. A stored record goes through completed_setting() to gain its
 * missing keys, and sets_needed() turns its switches into model sets. missing_models() then
 * narrows a set to the files not found on disk, and model_url() and model_target() tell where each
 * comes from and where it belongs. The category table feeds the defaults, so its names double as
 * keys in the stored record.
 */
#include "add_folder_setting.h"

#include "modules/app_settings/app_settings.h"
#include "modules/libs/download/model_source.h"
#include "modules/libs/model_files/model_files.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <string>

namespace add_folder {

// The size is part of the type, so a new row means changing the 17 in the declaration as well as
// here. Renaming a category makes completed_setting() add the new name at its default, while the
// old key stays in the stored record.
const std::array<Category, 17>& categories()
{
    static const std::array<Category, 17> table = {{
        {"珠宝", "zhubao", "戒指、项链、耳环、3D模型等"},
        {"服装", "fuzhuang", "包括上衣、裤子、裙装、内衣"},
        {"鞋子", "xiezi", "跑步鞋、皮鞋、凉鞋等"},
        {"箱包", "xiangbao", "书包、手提包、行李箱等"},
        {"家具", "jiaju", "桌子、椅子、凳子等"},
        {"玩具", "wanju", "儿童玩具、芭比娃娃、泡泡枪等"},
        {"上衣", "shangyi", "卫衣、T恤、外套"},
        {"裤子", "kuzi", "短裤、长裤、运动裤等"},
        {"裙装", "qunzi", "连衣裙、婚纱等"},
        {"内衣", "neiyi", "内衣、内裤、文胸等"},
        {"化妆品", "huazhuangpin", "面膜、唇膏、洗面奶等"},
        {"瓶饮", "pingzi", "白酒、啤酒、饮料等"},
        {"数码", "shumadianqi", "手机、电脑、电饭锅等"},
        {"配饰", "peishi", "帽子、头饰、皮带等"},
        {"手机壳", "shoujike", "各种手机壳"},
        {"灯具", "dengju", "各种灯具"},
        {"其他", "other", "包括以上主体以及未知主体，\n如果您不确定选什么主体，就选其他"},
    }};
    return table;
}

namespace {

Json default_select()
{
    Json select = Json::object();
    // "其他" is the one category that starts selected.
    for (const Category& c : categories())
        select[c.name] = std::string(c.name) == "其他" ? 1 : 0;
    return select;
}

} // namespace

Json default_setting()
{
    Json s = Json::object();
    s["is_imageSearch"] = 1;
    s["is_mainBody"] = 1;
    s["is_face"] = 0;
    s["is_ocr"] = 0;
    s["is_color"] = 0;
    s["face_model"] = 0;
    s["ocr_model"] = 0;
    s["mainBody_select"] = default_select();
    return s;
}

// Fills gaps and leaves present values alone, whatever their type, except for a "mainBody_select"
// that is not an object. A record of just {"is_face": 1} keeps that 1 and gains "is_mainBody" 1,
// "is_ocr" 0 and the rest. Keys unknown to the defaults survive.
Json completed_setting(const Json& stored)
{
    if (!stored.is_object() || stored.empty())
        return default_setting();
    Json out = stored;
    const Json defaults = default_setting();
    for (auto it = defaults.begin(); it != defaults.end(); ++it) {
        if (!out.contains(it.key()))
            out[it.key()] = it.value();
    }
    if (!out["mainBody_select"].is_object())
        out["mainBody_select"] = default_select();
    // A reference into `out`, so the missing categories land directly in the record that is
    // returned.
    Json& select = out["mainBody_select"];
    const Json default_sel = default_select();
    for (auto it = default_sel.begin(); it != default_sel.end(); ++it) {
        if (!select.contains(it.key()))
            select[it.key()] = it.value();
    }
    return out;
}

// Reads a switch from whatever type was stored. A null counts as missing, numbers are true unless
// 0, and a string is false when empty or "0", which makes the text "false" true. Arrays and
// objects count as true.
bool flag(const Json& record, const char* key, bool missing)
{
    if (!record.is_object())
        return missing;
    const auto it = record.find(key);
    if (it == record.end() || it->is_null())
        return missing;
    if (it->is_boolean())
        return it->get<bool>();
    if (it->is_number())
        return it->get<double>() != 0.0;
    if (it->is_string())
        return !it->get<std::string>().empty() && it->get<std::string>() != "0";
    return true;
}

// Limits whole numbers to -1000..1000, so 5000 becomes 1000. A float must be whole, so 2.0 gives 2
// and 2.5 gives 0; other types also give 0.
int step_value(const Json& value)
{
    if (value.is_number_integer())
        return static_cast<int>(std::clamp<long long>(value.get<long long>(), -1000, 1000));
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // The clamp runs before the cast, because a huge double would not fit an int.
        return std::isfinite(d) && d == std::floor(d) ? static_cast<int>(std::clamp(d, -1000.0, 1000.0)) : 0;
    }
    return 0;
}

namespace {

// Each file under the name its address ends with, at the path its engine loads.
std::vector<ModelFile> files_at(const QStringList& targets)
{
    std::vector<ModelFile> files;
    for (const QString& target : targets)
        files.push_back({QFileInfo(target).fileName(), target});
    return files;
}

} // namespace

const ModelSet& picture_models()
{
    const Settings& settings = Settings::instance();
    // Built on the first call and then fixed: paths that change in the settings afterwards do not
    // reach this set.
    static const ModelSet set{QString(), QStringLiteral("/models/oriventa/c_model/resolve/master/"),
                              files_at({settings.Feature_Model(), settings.DT_MODEL(), settings.Text_Model()})};
    return set;
}

const ModelSet& face_models()
{
    // The scan's face pass makes the detector and the embedding model
    // together; the detector is loaded from the program folder itself.
    const Settings& settings = Settings::instance();
    static const ModelSet set{QStringLiteral("人脸识别"), QStringLiteral("/models/oriventa/face_model/resolve/master/"),
                              files_at({settings.FACE_REC_MODEL2(), settings.FACE_DET_MODEL()})};
    return set;
}

const ModelSet& ocr_models()
{
    static const ModelSet set{QStringLiteral("文字识别"),
                              QStringLiteral("/models/oriventa/ocr_model/resolve/master/model/"),
                              files_at({QStringLiteral("model/") + QLatin1String(model_files::kOcrDetName),
                                        QStringLiteral("model/") + QLatin1String(model_files::kOcrRecName)})};
    return set;
}

QString model_folder()
{
    return model_source::model_folder();
}

QString model_target(const ModelFile& file)
{
    // A relative target such as the "model/" ones is resolved against the current directory at the
    // time of the call; an absolute one keeps its folder.
    return QDir::current().absoluteFilePath(file.target);
}

bool model_present(const ModelFile& file)
{
    // Where the engines load it from: a file of the model folder through
    // model_files, so the text-recognition models also count when only
    // the ones shipped with the program are there.
    const QString target = model_target(file);
    // The file's immediate folder is compared, so a target in a subfolder of the model folder
    // takes the plain check below.
    if (QFileInfo(target).absolutePath() == QDir(model_folder()).absolutePath())
        return !model_files::locate(file.name).isEmpty();
    return model_files::present(target);
}

// The result keeps the order of the set, and an empty one means that nothing has to be fetched.
std::vector<ModelFile> missing_models(const ModelSet& set)
{
    std::vector<ModelFile> missing;
    for (const ModelFile& file : set.files)
        if (!model_present(file))
            missing.push_back(file);
    return missing;
}

// The pointers lead to the static sets above, so they stay valid and must not be deleted. A record
// with "is_imageSearch" and "is_ocr" at 1 and "is_face" at 0 gives the picture set, then the text
// set.
std::vector<const ModelSet*> sets_needed(const Json& record)
{
    std::vector<const ModelSet*> sets;
    if (flag(record, "is_imageSearch"))
        sets.push_back(&picture_models());
    if (flag(record, "is_face"))
        sets.push_back(&face_models());
    if (flag(record, "is_ocr"))
        sets.push_back(&ocr_models());
    return sets;
}

QString model_url(const ModelSet& set, const QString& file_name)
{
    const QString host = model_source::host();
    // Without a host the result is empty, not a bare path, so callers can test for it. The set
    // paths begin and end with a slash, which lets the parts join as they stand.
    return host.isEmpty() ? QString() : host + set.path + file_name;
}

} // namespace add_folder
