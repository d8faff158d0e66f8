// The UI globals are QML singletons whose one instance the application owns:
// it creates the object, installs it with set_instance() before the engine
// loads any QML, and keeps it alive for as long as the engine. The globals
// have no default constructor on purpose: the engine then asks create().
#pragma once

#include <QDebug>
#include <QJSEngine>
#include <QPointer>
#include <QQmlEngine>

#include <type_traits>

#include "vellicast_ui/i18n.hpp"

namespace vellicast_ui::detail {

template <class T>
struct AppOwned {
    static QPointer<T>& slot() {
        static QPointer<T> instance;
        return instance;
    }

    // Hands the engine the application's instance; without one (a tool
    // loading the module on its own) a default instance owned by the engine.
    static T* create(QQmlEngine* qml, QJSEngine* js) {
        Q_UNUSED(js);
        T* instance = slot().data();
        if (instance == nullptr) {
            qWarning("%s: no application instance installed, using a default one",
                     T::staticMetaObject.className());
            if constexpr (std::is_constructible_v<T, QObject*>) {
                instance = new T(nullptr);
            } else {
                instance = new T(i18n::Translator(), nullptr);
            }
            QJSEngine::setObjectOwnership(instance, QJSEngine::JavaScriptOwnership);
            return instance;
        }
        Q_ASSERT(qml == nullptr || instance->thread() == qml->thread());
        QJSEngine::setObjectOwnership(instance, QJSEngine::CppOwnership);
        return instance;
    }
};

}  // namespace vellicast_ui::detail

// Declares the QML factory and the installer of the application's instance.
#define VELLICAST_UI_APP_OWNED(Type)                                    \
  public:                                                               \
    static Type* create(QQmlEngine* qml, QJSEngine* js) {               \
        return ::vellicast_ui::detail::AppOwned<Type>::create(qml, js); \
    }                                                                   \
    static void set_instance(Type* instance) {                          \
        ::vellicast_ui::detail::AppOwned<Type>::slot() = instance;      \
    }
