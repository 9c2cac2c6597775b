/*
 * Gives each wizard test its surroundings: the download dialog and the folder chooser are replaced
 * before the test and put back after it. A dialog the wizard opens lands in `downloads` and leaves
 * it when destroyed, and the chooser takes its replies from `chooser_answers`. The other helpers
 * write settings and model files under the working folder. A test calls them before `open`, since
 * the wizard reads the stored step and options while it is built.
 */
#include "wizard_test_support.h"

#include "fluent/switch_button.h"
#include "modules/app_settings/app_settings.h"
#include "modules/libs/ui/dialogs.h"
#include "modules/settings/setting_change_value.h"
#include "modules/window_utils/add_folder_guide/setting_card.h"
#include "modules/window_utils/add_folder_guide/setting_interface.h"

#include <QDir>
#include <QFile>

namespace {
// Holds the chooser hook between `SetUp` and `TearDown`; resetting it ends the hook's scope.
std::unique_ptr<ui_dialogs::ScopedHooks> g_hooks;
}

void WizardTest::SetUp()
{
    addFolderGuide::set_download_dialog_factory([this](const QString& title, const QStringList& names,
                                                       const QStringList& urls, const QStringList& targets) {
        auto* d = new FakeDownloadDialog(title, names, urls, targets);
        downloads.push_back(d);
        QObject::connect(d, &QObject::destroyed, [this, d] {
            // By the time `destroyed` is emitted the dialog's own part is already gone, so `d`
            // serves here as an address to compare and is not used otherwise.
            std::erase(downloads, d);
        });
        return d;
    });
    ui_dialogs::Hooks hooks;
    hooks.existing_directory = [this](QWidget*, const QString&, const QString& dir) {
        chooser_starts << dir;
        return chooser_answers.isEmpty() ? QString() : chooser_answers.takeFirst();
    };
    g_hooks = std::make_unique<ui_dialogs::ScopedHooks>(hooks);
}

void WizardTest::TearDown()
{
    // Loops over a copy, because each delete runs the `destroyed` handler, which erases from
    // `downloads` and would invalidate the loop's iterators.
    for (FakeDownloadDialog* d : std::vector<FakeDownloadDialog*>(downloads))
        delete d;
    g_hooks.reset();
    addFolderGuide::set_download_dialog_factory({});
}

void WizardTest::store(const std::string& key, const Json& value)
{
    SettingChangeValueFactory::create_setting_change_value().set_value(key, value, true);
}

Json WizardTest::on_disk() const
{
    QFile f(work.file(QStringLiteral("settings.json")));
    if (!f.open(QIODevice::ReadOnly))
        return Json::object();
    const QByteArray data = f.readAll();
    return Json::parse(data.constData(), data.constData() + data.size());
}

void WizardTest::put_models(const QStringList& names) const
{
    for (const QString& name : names)
        work.write(QStringLiteral("model/") + name, QByteArray("onnx"));
}

void WizardTest::put_face_detector() const
{
    work.write(Settings::instance().FACE_DET_MODEL(), QByteArray("fernet token"));
}

void WizardTest::put_all_models() const
{
    put_models({QStringLiteral("img_model.onnx"), QStringLiteral("img2_model.onnx"), QStringLiteral("txt_model.onnx"),
                QStringLiteral("FaceRec.onnx"), QStringLiteral("det.onnx"), QStringLiteral("rec.onnx")});
    put_face_detector();
}

QString WizardTest::make_folder(const QString& relative) const
{
    QDir().mkpath(work.file(relative));
    // `canonicalPath` resolves links and returns an empty string for a folder that does not exist,
    // so the folder is made first.
    return QDir(work.file(relative)).canonicalPath();
}

std::unique_ptr<addFolderGuide> WizardTest::open(const QStringList& picture_list, addFolderGuide::FolderGate gate)
{
    // No parent is given, so the returned pointer is the wizard's sole owner.
    return std::make_unique<addFolderGuide>(picture_list, nullptr, std::move(gate));
}

std::unique_ptr<addFolderGuide> WizardTest::open_with_face_on()
{
    put_models({QStringLiteral("img_model.onnx"), QStringLiteral("img2_model.onnx"), QStringLiteral("txt_model.onnx")});
    put_face_detector();
    store("CurrentStep", 2);
    auto w = open();
    // "FaceRec.onnx" was not written above, so switching on opens the download dialog.
    w->setting_interface->face_card->switchButton->setChecked(true);
    return w;
}
