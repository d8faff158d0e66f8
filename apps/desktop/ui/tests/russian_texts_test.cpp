// The Russian texts of the window, screen by screen, as they are to read: a
// catalog entry that drifts from one of them shows up here by its English key.
#include <gtest/gtest.h>

#include <QMap>
#include <QSet>
#include <QString>

#include "vellicast_ui/i18n.hpp"

using namespace vellicast_ui::i18n;

namespace {

// One expected translation. The members point to string literals, which live as long as the
// program, so nothing here is owned or freed.
struct Pair {
    const char* context;  // the place that shows it; "" for a shared text
    // The lookup key together with the context. It must be spelled as in the catalog, including
    // typographic quotes, the ellipsis character and doubled spaces.
    const char* english;
    // The wording the catalog must hold for that key, compared in full.
    const char* russian;
};

// Works in one direction, from this table to the catalog. Rewording a Russian text in the catalog
// means changing its row here as well, while a catalog entry that has no row here does not fail
// this test.
TEST(RussianTexts, EachEnglishTextHasItsRussianForm) {
    // A row holds context, English and Russian, in that order. `{}` marks a place where a value
    // goes, and in these rows the Russian text has as many of them as the English one: "retrying
    // in {}s (attempt {} of {})" has three, and so has its translation. The same English text may
    // appear under different contexts, as "View" does with "Просмотр" for the session toolbar and
    // "Вид" for the menu. Long texts are split into adjacent literals, which the compiler joins,
    // so the space at a break has to be inside one of the pieces.
    const Pair pairs[] = {
        // The caption buttons.
        {"", "Full screen", "Во весь экран"},
        {"", "Exit full screen", "Выйти из полноэкранного режима"},
        {"", "Minimize", "Свернуть"},
        {"", "Maximize", "Развернуть"},
        {"", "Restore", "Восстановить"},
        {"", "Close", "Закрыть"},
        // Texts several screens share, and the two places of "View".
        {"session toolbar", "View", "Просмотр"},
        {"menu", "View", "Вид"},
        {"", "Save {} items", "Сохранить объекты: {}"},
        {"", "Save “{}”", "Сохранить «{}»"},
        {"", "Save to “{}”", "Сохранить в «{}»"},
        {"", "Remembered  {}", "Запомнен    {}"},
        {"", "Presented   {}", "Предъявлен   {}"},
        {"", "Connection lost, retrying in {}s (attempt {} of {})",
         "Связь потеряна, повтор через {} с (попытка {} из {})"},
        {"", "PCM, {} Hz, {} ch", "PCM, {} Гц, {} кан."},
        {"", " The previous choice was declined; choose again.",
         " Прошлый выбор отклонён; выберите снова."},
        {"", "Vellicast {} is available", "Доступна версия Vellicast {}"},
        {"", "High Performance failed", "High Performance не удался"},
        {"", "Join {}", "Подключение к {}"},
        {"", "{} {} — {}. The file is left exactly as it is.",
         "{} {} — {}. Файл оставлен как есть."},
        {"", "last connected {}, saved {}", "подключался {}, сохранён {}"},
        {"", "{}: the server rejected the account or password. Try again.",
         "{}: сервер отверг аккаунт или пароль. Попробуйте ещё раз."},
        {"", "{} Mbit/s", "{} Мбит/с"},
        // The application menu.
        {"", "About Vellicast", "О Vellicast"},
        {"", "Check for Updates…", "Проверить обновления…"},
        {"", "Settings…", "Настройки…"},
        {"", "Services", "Службы"},
        {"", "Hide Vellicast", "Скрыть Vellicast"},
        {"", "Hide Others", "Скрыть остальные"},
        {"", "Show All", "Показать все"},
        {"", "Quit Vellicast", "Завершить Vellicast"},
        {"", "File", "Файл"},
        {"", "New Host", "Новый хост"},
        {"", "Edit Host", "Изменить хост"},
        {"", "Close Tab", "Закрыть вкладку"},
        {"", "Close Window", "Закрыть окно"},
        {"", "Edit", "Правка"},
        {"", "Undo", "Отменить"},
        {"", "Redo", "Повторить"},
        {"", "Cut", "Вырезать"},
        {"", "Copy", "Скопировать"},
        {"", "Paste", "Вставить"},
        {"", "Select All", "Выбрать все"},
        {"", "Find Host…", "Найти хост…"},
        {"", "Toggle Sidebar", "Показать или скрыть боковую панель"},
        {"", "Previous Tab", "Предыдущая вкладка"},
        {"", "Next Tab", "Следующая вкладка"},
        {"", "Enter Full Screen", "Во весь экран"},
        {"", "Window", "Окно"},
        {"", "Zoom", "Изменить масштаб"},
        {"", "Bring All to Front", "Все окна — на передний план"},
        // The empty session area.
        {"", "No open sessions. Double-click a host or type an address.",
         "Нет открытых сеансов. Дважды щёлкните хост или введите адрес."},
        // The session toolbar.
        {"", "Pin", "Закрепить"},
        {"", "Display", "Дисплей"},
        {"", "All", "Все"},
        {"", "Quality", "Качество"},
        {"", "B&W", "Ч/Б"},
        {"", "Gray", "Серое"},
        {"", "Adaptive", "Адаптивное"},
        {"", "Highest", "Наилучшее"},
        {"", "Keyboard", "Клавиатура"},
        {"", "Local", "Локальная"},
        {"", "Remote", "Удалённая"},
        {"", "Curtain", "Шторка"},
        {"", "Control", "Управление"},
        // The statistics panel.
        {"", "Picture", "Изображение"},
        {"", "Tiles", "Тайлы"},
        {"", "Frame rate", "Частота кадров"},
        {"", "{} fps", "{} кадр/с"},
        {"", "Video", "Видео"},
        {"", "Video bitrate", "Битрейт видео"},
        {"", "Audio", "Аудио"},
        {"", "Audio bitrate", "Битрейт аудио"},
        {"", "Keyframe requests", "Запросы ключевых кадров"},
        {"", "Incomplete units", "Неполные блоки"},
        {"", "Encodings", "Кодировки"},
        {"", "Codecs", "Кодеки"},
        {"", "Received", "Приём"},
        {"", "Sent", "Передача"},
        {"", "Decode time", "Время декодирования"},
        {"", "{} ms/s", "{} мс/с"},
        {"", "{} kbit/s", "{} кбит/с"},
        // The sign-in card.
        {"", "Sign in to {}", "Вход на {}"},
        {"", "macOS account", "аккаунт macOS"},
        {"", "Windows account", "аккаунт Windows"},
        {"", "VNC password", "Пароль VNC"},
        {"", "asking for permission", "запрос разрешения"},
        {"", "no security", "без защиты"},
        {"", "Account name", "Имя аккаунта"},
        {"", "Password", "Пароль"},
        {"", "Save in keyring", "Сохранить в связке ключей"},
        {"", "Cancel", "Отмена"},
        {"", "Ask", "Спросить"},
        {"", "Connect", "Подключиться"},
        {"", "Sign In", "Войти"},
        // The sign-in card's list of methods.
        {"", "macOS account — name and password", "Аккаунт macOS — имя и пароль"},
        {"", "Ask the person at the Mac for permission", "Спросить разрешения у человека за Mac"},
        {"", "No security — the server admits anyone", "Без защиты — сервер пускает всех"},
        // The join choice.
        {"",
         "The Mac reports “{}” signed in at the console. That is a server claim, not a verified "
         "identity.",
         "Mac сообщает, что за консолью вошёл «{}». Это заявление сервера, а не проверенная "
         "личность."},
        {"", "The server did not report a console user.", "Сервер не сообщил, кто за консолью."},
        {"", "New virtual display — their screen stays untouched",
         "Новый виртуальный дисплей — их экран не затрагивается"},
        {"", "Share the console, asking first", "Подключиться к консоли, спросив разрешения"},
        {"", "Ask to share the console — they are asked to accept",
         "Запросить доступ к консоли — пользователю придёт запрос"},
        {"", "Take the console — interrupts whoever is signed in",
         "Подключиться к консоли — прервёт того, кто за ней работает"},
        {"", "Join", "Подключиться"},
        // The failure card.
        {"", "Reconnect", "Переподключиться"},
        // The certificate card.
        {"", "{} presents a different certificate", "{} предъявляет другой сертификат"},
        {"",
         "The host's TLS certificate is not the one remembered for it. That happens when the host "
         "was reinstalled or its certificate renewed, and also when something else answers in its "
         "place. Continue only if you expected a change.",
         "TLS-сертификат хоста не тот, что был запомнен. Так бывает после переустановки хоста или "
         "обновления сертификата, а также когда вместо него отвечает что-то другое. Продолжайте, "
         "только если ожидали смены."},
        {"", "Continue", "Продолжить"},
        // The save card.
        {"", "Dragged out of {}. Choose where to save.",
         "Перетащено с {}. Выберите, куда сохранить."},
        {"", "Choose folder…", "Выбрать папку…"},
        // The sidebar.
        {"", "Saved", "Сохранённые"},
        {"", "Nearby", "Рядом"},
        {"", "Online", "В сети"},
        {"", "No hosts. ⌘N adds one, or type an address above.",
         "Хостов нет. ⌘N добавит хост, или введите адрес выше."},
        {"", "No hosts. Ctrl+N adds one, or type an address above.",
         "Хостов нет. Ctrl+N добавит хост, или введите адрес выше."},
        {"", "Browsing could not be started: {}", "Не удалось начать поиск в сети: {}"},
        {"", "The password for this host is still in the credential store ({}): {}",
         "Пароль этого хоста всё ещё в хранилище учётных данных ({}): {}"},
        {"", "Search or IP", "Поиск или IP"},
        // The settings panel.
        {"", "Settings", "Настройки"},
        {"", "Done", "Готово"},
        {"settings", "General", "Основные"},
        {"", "Browse the local network for Macs and Windows PCs",
         "Искать в локальной сети Mac и ПК с Windows"},
        {"", "List a Windows PC only when Remote Desktop answers",
         "Показывать ПК с Windows, только если отвечает Remote Desktop"},
        {"", "Verbose logging", "Подробный журнал"},
        {"", "Use H.264 for High Performance video",
         "Использовать H.264 для видео High Performance"},
        {"", "Updates", "Обновления"},
        {"", "Version {}", "Версия {}"},
        {"", "Reveal in Finder", "Показать в Finder"},
        {"", "Show folder", "Показать папку"},
        // The update card.
        {"", "This is version {}.", "Установлена версия {}."},
        {"", "Updating closes the open sessions.", "Обновление закроет открытые сеансы."},
        {"", "Later", "Позже"},
        {"", "Update and Relaunch", "Обновить и перезапустить"},
        {"", "Checking for updates…", "Проверка обновлений…"},
        {"", "Vellicast is up to date", "Установлена последняя версия Vellicast"},
        {"", "Downloading Vellicast {}…", "Загрузка Vellicast {}…"},
        {"", "Installing Vellicast {}…", "Установка Vellicast {}…"},
        {"", "The update could not be downloaded", "Не удалось загрузить обновление"},
        {"", "The update could not be installed", "Не удалось установить обновление"},
        {"", "The check for updates failed", "Не удалось проверить обновления"},
        {"", "{} %", "{} %"},
    };
    // Rows are independent of each other, and the checks in the loop do not end the test, so one
    // run reports every row that is wrong.
    for (const Pair& p : pairs) {
        // The literals hold UTF-8, so they are converted with fromUtf8. Read as Latin-1, a key
        // with "…" or "—" would turn into different characters and not be found.
        const CatalogEntry* entry =
            find_entry(QString::fromUtf8(p.context), QString::fromUtf8(p.english));
        // A null result means that the catalog has no entry for this context and text. It has to
        // be handled before the comparison below, which reads entry->russian.
        if (entry == nullptr) {
            ADD_FAILURE() << "not in the catalog: \"" << p.english << "\"";
            // ADD_FAILURE records the failure but does not leave the function, so this skip is
            // what keeps the null entry from being used.
            continue;
        }
        // EXPECT_STREQ compares the characters; EXPECT_EQ on two `const char*` would compare
        // addresses. The match is exact, so a different dash, a plain space in place of another
        // kind or a missing full stop fails the row.
        EXPECT_STREQ(entry->russian, p.russian) << "for \"" << p.english << "\"";
    }
}

// Groups the catalog by English text, leaving the context out, and counts the different Russian
// forms in each group. A new entry that repeats an English text under another context passes only
// if it also repeats the Russian text.
TEST(RussianTexts, OnlyViewReadsDifferentlyByPlace) {
    // An English text shown in two places is the same Russian text in both,
    // except "View": the session toolbar's segment and the menu's title.
    QMap<QString, QSet<QString>> forms;
    // This goes through the whole catalog, so entries that have no row in the table above are
    // checked here too.
    for (const CatalogEntry& e : catalog()) {
        // operator[] creates an empty set the first time an English text is seen, and the insert
        // follows at once, so no group stays empty. Equal Russian texts collapse in the set: two
        // entries with the same translation count as 1, while "Просмотр" and "Вид" under "View"
        // count as 2.
        forms[QString::fromUtf8(e.english)].insert(QString::fromUtf8(e.russian));
    }
    // QMap iterates in key order, so failures are listed in the order of their English texts, not
    // in catalog order.
    for (auto it = forms.cbegin(); it != forms.cend(); ++it) {
        // This branch runs only if the catalog has "View" at all. That it does, under both
        // contexts, is checked by the two "View" rows of the table above.
        if (it.key() == u"View") {
            // Exactly two forms are required: giving both places the same word would fail with 1,
            // and a third wording with 3. A further entry that reuses one of the two forms leaves
            // the count at 2.
            EXPECT_EQ(it.value().size(), 2);
        } else {
            // Since a group holds at least one form, a failure here means that one English text
            // has two or more translations. The message names the English text; the entries that
            // disagree are the ones in the catalog with that key.
            EXPECT_EQ(it.value().size(), 1) << "\"" << it.key().toStdString() << "\"";
        }
    }
}

}  // namespace
