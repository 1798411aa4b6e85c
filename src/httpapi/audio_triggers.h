// AudioTriggers: the handlers of the audio-trigger routes — the audio settings
// (saved, reloaded and cleaned), the audio match counter, the service's files,
// templates and speech options, a test play and stopping what plays.
//
// Threading: handlers may run on any number of threads; the object keeps no state of
// its own.
#pragma once

#include <memory>

#include "httpapi/handler.h"

namespace velmora::matchstate {
class Session;
}

namespace velmora::integrations {
class IntegrationManager;
}  // namespace velmora::integrations

namespace velmora::httpapi {

class AudioTriggers {
 public:
  // recorder may be null (then no match counts as held).
  AudioTriggers(integrations::IntegrationManager& manager, std::shared_ptr<matchstate::Session> recorder);

  // GET /api/audio-trigger/settings
  void getAudioSettings(Request& req, Reply& reply);
  // PUT /api/audio-trigger/settings
  void updateAudioSettings(Request& req, Reply& reply);
  // POST /api/audio-trigger/settings/reload
  void reloadAudioSettings(Request& req, Reply& reply);
  // GET /api/audio-trigger/counter
  void getAudioCounter(Request& req, Reply& reply);
  // POST /api/audio-trigger/counter/reset
  void resetAudioCounter(Request& req, Reply& reply);
  // GET /api/audio-trigger/files
  void getAudioFiles(Request& req, Reply& reply);
  // GET /api/audio-trigger/templates
  void getAudioTemplates(Request& req, Reply& reply);
  // GET /api/audio-trigger/tts-options
  void getAudioTTSOptions(Request& req, Reply& reply);
  // POST /api/audio-trigger/test-play
  void testAudioPlay(Request& req, Reply& reply);
  // POST /api/audio-trigger/stop
  void stopAudio(Request& req, Reply& reply);
  // GET /api/audio-trigger/scheduled-plays
  void getScheduledPlays(Request& req, Reply& reply);
  // PUT /api/audio-trigger/scheduled-plays: replaces the whole list after checking it.
  void updateScheduledPlays(Request& req, Reply& reply);
  // GET /api/audio-trigger/tts-prepared
  void getAudioTTSPrepared(Request& req, Reply& reply);

 private:
  // The service's list under key ("files", "templates"); an empty list on any failure.
  void serviceList(Request& req, Reply& reply, std::string_view path, std::string_view key);

  integrations::IntegrationManager& manager_;
  std::shared_ptr<matchstate::Session> recorder_;
};

}  // namespace velmora::httpapi
