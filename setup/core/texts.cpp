#include "setup/core/texts.h"

#include <utility>

namespace kestrin::setup {

namespace {

using Table = std::vector<std::pair<std::string_view, std::string_view>>;

// Language code -> (key, text), the keys in the same order in every language.
// The ellipsis of "editFile" is the single character U+2026.
const std::vector<std::pair<std::string_view, Table>>& Translations() {
  static const std::vector<std::pair<std::string_view, Table>> translations = {
      {"en",
       {
           {"title", "Kestrin VQS Endpoint setup"},
           {"intro", "Enter the details of your Kestrin VQS server. The Endpoint service starts with them as soon as the installation ends."},
           {"server", "Server address"},
           {"serverPlaceholder", "Host name or IP address (required)"},
           {"group", "Group"},
           {"groupPlaceholder", "Optional"},
           {"remote", "Remote config"},
           {"remoteHelp", "Lets the Kestrin VQS console configure this Endpoint. Changes made to the configuration file on this Mac may be overwritten by the console."},
           {"advanced", "Advanced options"},
           {"name", "Agent name"},
           {"alias", "Agent alias"},
           {"secondary", "Secondary groups"},
           {"secondaryPlaceholder", "Group1,Group2"},
           {"interval", "Interval (seconds)"},
           {"intervalPlaceholder", "300"},
           {"groupPassword", "Group password"},
           {"corvellePassword", "Corvelle password"},
           {"passwordPlaceholder", "Optional"},
           {"ssl", "Use SSL to send data to the server"},
           {"xml", "Buffer data while the server is unreachable"},
           {"rmm", "Enable RMM (remote management)"},
           {"editFile", "Edit configuration file…"},
           {"useForm", "Use the form values instead"},
           {"editedNote", "The configuration file you edit will be used as it is, and the values above are ignored."},
           {"draftError", "The configuration file could not be prepared."},
           {"skip", "Skip"},
           {"apply", "Apply"},
       }},
      {"es",
       {
           {"title", "Configuración de Kestrin VQS Endpoint"},
           {"intro", "Introduce los datos de tu servidor de Kestrin VQS. El servicio del Endpoint arranca con ellos en cuanto termine la instalación."},
           {"server", "Dirección del servidor"},
           {"serverPlaceholder", "Nombre de host o dirección IP (obligatorio)"},
           {"group", "Grupo"},
           {"groupPlaceholder", "Opcional"},
           {"remote", "Configuración remota"},
           {"remoteHelp", "Permite que la consola de Kestrin VQS configure este Endpoint. Los cambios que hagas en el fichero de configuración de este Mac pueden ser sobrescritos por la consola."},
           {"advanced", "Opciones avanzadas"},
           {"name", "Nombre del agente"},
           {"alias", "Alias del agente"},
           {"secondary", "Grupos secundarios"},
           {"secondaryPlaceholder", "Grupo1,Grupo2"},
           {"interval", "Intervalo (segundos)"},
           {"intervalPlaceholder", "300"},
           {"groupPassword", "Contraseña de grupo"},
           {"corvellePassword", "Contraseña de Corvelle"},
           {"passwordPlaceholder", "Opcional"},
           {"ssl", "Usar SSL para enviar los datos al servidor"},
           {"xml", "Guardar datos en búfer si el servidor no responde"},
           {"rmm", "Activar RMM (gestión remota)"},
           {"editFile", "Editar fichero de configuración…"},
           {"useForm", "Usar los valores del formulario"},
           {"editedNote", "Se usará tal cual el fichero de configuración que edites, y se ignoran los valores de arriba."},
           {"draftError", "No se pudo preparar el fichero de configuración."},
           {"skip", "Omitir"},
           {"apply", "Aplicar"},
       }},
      {"fr",
       {
           {"title", "Configuration de Kestrin VQS Endpoint"},
           {"intro", "Saisissez les informations de votre serveur Kestrin VQS. Le service Endpoint démarre avec ces valeurs dès la fin de l'installation."},
           {"server", "Adresse du serveur"},
           {"serverPlaceholder", "Nom d'hôte ou adresse IP (obligatoire)"},
           {"group", "Groupe"},
           {"groupPlaceholder", "Facultatif"},
           {"remote", "Configuration distante"},
           {"remoteHelp", "Permet à la console Kestrin VQS de configurer cet Endpoint. Les modifications apportées au fichier de configuration de ce Mac peuvent être écrasées par la console."},
           {"advanced", "Options avancées"},
           {"name", "Nom de l'agent"},
           {"alias", "Alias de l'agent"},
           {"secondary", "Groupes secondaires"},
           {"secondaryPlaceholder", "Groupe1,Groupe2"},
           {"interval", "Intervalle (secondes)"},
           {"intervalPlaceholder", "300"},
           {"groupPassword", "Mot de passe du groupe"},
           {"corvellePassword", "Mot de passe Corvelle"},
           {"passwordPlaceholder", "Facultatif"},
           {"ssl", "Utiliser SSL pour envoyer les données"},
           {"xml", "Mettre les données en tampon si le serveur est injoignable"},
           {"rmm", "Activer RMM (gestion à distance)"},
           {"editFile", "Modifier le fichier de configuration…"},
           {"useForm", "Utiliser les valeurs du formulaire"},
           {"editedNote", "Le fichier de configuration que vous modifiez sera utilisé tel quel, et les valeurs ci-dessus seront ignorées."},
           {"draftError", "Le fichier de configuration n'a pas pu être préparé."},
           {"skip", "Ignorer"},
           {"apply", "Appliquer"},
       }},
      {"ru",
       {
           {"title", "Настройка Kestrin VQS Endpoint"},
           {"intro", "Введите данные вашего сервера Kestrin VQS. Служба Endpoint запустится с ними сразу после завершения установки."},
           {"server", "Адрес сервера"},
           {"serverPlaceholder", "Имя хоста или IP-адрес (обязательно)"},
           {"group", "Группа"},
           {"groupPlaceholder", "Необязательно"},
           {"remote", "Удалённая настройка"},
           {"remoteHelp", "Позволяет консоли Kestrin VQS настраивать этот Endpoint. Изменения в файле конфигурации на этом Mac могут быть перезаписаны консолью."},
           {"advanced", "Дополнительные параметры"},
           {"name", "Имя агента"},
           {"alias", "Псевдоним агента"},
           {"secondary", "Дополнительные группы"},
           {"secondaryPlaceholder", "Группа1,Группа2"},
           {"interval", "Интервал (секунды)"},
           {"intervalPlaceholder", "300"},
           {"groupPassword", "Пароль группы"},
           {"corvellePassword", "Пароль Corvelle"},
           {"passwordPlaceholder", "Необязательно"},
           {"ssl", "Использовать SSL для отправки данных"},
           {"xml", "Буферизовать данные, пока сервер недоступен"},
           {"rmm", "Включить RMM (удалённое управление)"},
           {"editFile", "Изменить файл конфигурации…"},
           {"useForm", "Использовать значения формы"},
           {"editedNote", "Изменённый вами файл конфигурации будет использован как есть, а значения выше игнорируются."},
           {"draftError", "Не удалось подготовить файл конфигурации."},
           {"skip", "Пропустить"},
           {"apply", "Применить"},
       }},
      {"ja",
       {
           {"title", "Kestrin VQS Endpoint の設定"},
           {"intro", "Kestrin VQS サーバーの情報を入力してください。インストールの完了後、Endpoint サービスはこの設定で起動します。"},
           {"server", "サーバーのアドレス"},
           {"serverPlaceholder", "ホスト名または IP アドレス (必須)"},
           {"group", "グループ"},
           {"groupPlaceholder", "任意"},
           {"remote", "リモート設定"},
           {"remoteHelp", "Kestrin VQS コンソールからこの Endpoint を設定できるようにします。この Mac の設定ファイルへの変更は、コンソールによって上書きされる場合があります。"},
           {"advanced", "詳細オプション"},
           {"name", "エージェント名"},
           {"alias", "エージェントのエイリアス"},
           {"secondary", "セカンダリグループ"},
           {"secondaryPlaceholder", "グループ1,グループ2"},
           {"interval", "間隔 (秒)"},
           {"intervalPlaceholder", "300"},
           {"groupPassword", "グループのパスワード"},
           {"corvellePassword", "Corvelle のパスワード"},
           {"passwordPlaceholder", "任意"},
           {"ssl", "データの送信に SSL を使用する"},
           {"xml", "サーバーに接続できない間はデータをバッファする"},
           {"rmm", "RMM (リモート管理) を有効にする"},
           {"editFile", "設定ファイルを編集…"},
           {"useForm", "フォームの値を使用する"},
           {"editedNote", "編集した設定ファイルがそのまま使用され、上の値は無視されます。"},
           {"draftError", "設定ファイルを準備できませんでした。"},
           {"skip", "スキップ"},
           {"apply", "適用"},
       }},
  };
  return translations;
}

}  // namespace

Texts::Texts(std::vector<std::string> preferred_languages) : preferred_(std::move(preferred_languages)) {}

std::optional<std::string> Texts::Lookup(std::string_view language, std::string_view key) {
  for (const auto& [code, table] : Translations()) {
    if (code != language) continue;
    for (const auto& [k, text] : table) {
      if (k == key) return std::string(text);
    }
  }
  return std::nullopt;
}

std::string Texts::text(std::string_view key) const {
  for (const std::string& language : preferred_) {
    if (auto found = Lookup(std::string_view(language).substr(0, 2), key)) return *found;
  }
  return Lookup("en", key).value_or(std::string(key));
}

std::vector<std::string> Texts::Languages() {
  std::vector<std::string> codes;
  for (const auto& entry : Translations()) codes.emplace_back(entry.first);
  return codes;
}

std::vector<std::string> Texts::Keys() {
  std::vector<std::string> keys;
  for (const auto& entry : Translations().front().second) keys.emplace_back(entry.first);
  return keys;
}

}  // namespace kestrin::setup
