#include "protocol/secure_chat_models.hpp"

namespace tessaron::protocol {

const RecordDescriptor& ChatMessage::descriptor() {
  using R = ChatMessage;
  static const RecordDescriptor d =
      RecordDescriptor::of<R>("ChatMessage", {
                                                 field<&R::role>("role"),
                                                 field<&R::content>("content"),
                                             });
  return d;
}

const RecordDescriptor& SecureEnvelopeModel::descriptor() {
  using R = SecureEnvelopeModel;
  static const RecordDescriptor d =
      RecordDescriptor::of<R>("SecureEnvelopeModel", {
                                                         field<&R::enc>("enc"),
                                                         field<&R::nonce>("nonce"),
                                                         field<&R::ciphertext>("ciphertext"),
                                                     });
  return d;
}

const RecordDescriptor& SecureChatRequest::descriptor() {
  using R = SecureChatRequest;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "SecureChatRequest",
      {
          field<&R::tenant_id>("tenant_id"),
          field<&R::vendor_token>("vendor_token").hidden().has_default(),
          field<&R::user_key_alg>("user_key_alg").has_default(),
          field<&R::envelope_alg>("envelope_alg").has_default(),
          field<&R::user_public_key>("user_public_key"),
          field<&R::key_id>("key_id"),
          // It names the call in records, files and
          // exports, so it holds no separators.
          field<&R::request_id>("request_id").length(1, 128).ascii_chars("_.:-"),
          field<&R::timestamp>("timestamp"),
          field<&R::nonce>("nonce"),
          field<&R::model_alias>("model_alias"),
          field<&R::max_tokens>("max_tokens").range(1, 128000),
          field<&R::response_public_key>("response_public_key"),
          field<&R::envelope>("envelope"),
          field<&R::signature>("signature"),
      });
  return d;
}

const RecordDescriptor& PlainChatPayload::descriptor() {
  using R = PlainChatPayload;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "PlainChatPayload",
      {
          field<&R::messages>("messages"),
          field<&R::vendor_token>("vendor_token").hidden().has_default(),
          field<&R::upstream_base_url>("upstream_base_url").hidden().has_default(),
          field<&R::upstream_api_key>("upstream_api_key").hidden().has_default(),
          field<&R::temperature>("temperature").range(0, 2).has_default(),
          field<&R::stream>("stream").has_default(),
          field<&R::client_tool>("client_tool")
              .one_of({"WorkBuddy", "Codex", "Cherry Studio", "OpenAI-compatible"})
              .has_default(),
      });
  return d;
}

const RecordDescriptor& EncryptedChunk::descriptor() {
  using R = EncryptedChunk;
  static const RecordDescriptor d =
      RecordDescriptor::of<R>("EncryptedChunk", {
                                                    field<&R::seq>("seq"),
                                                    field<&R::envelope>("envelope"),
                                                });
  return d;
}

const RecordDescriptor& SecureChatResponse::descriptor() {
  using R = SecureChatResponse;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "SecureChatResponse", {
                                field<&R::request_id>("request_id"),
                                field<&R::encrypted_chunks>("encrypted_chunks"),
                                field<&R::audit_event_hash>("audit_event_hash"),
                            });
  return d;
}

const RecordDescriptor& SecureAccountRequest::descriptor() {
  using R = SecureAccountRequest;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "SecureAccountRequest", {
                                  field<&R::tenant_id>("tenant_id").has_default(),
                                  field<&R::user_key_alg>("user_key_alg").has_default(),
                                  field<&R::envelope_alg>("envelope_alg").has_default(),
                                  field<&R::user_public_key>("user_public_key"),
                                  field<&R::key_id>("key_id"),
                                  field<&R::request_id>("request_id"),
                                  field<&R::timestamp>("timestamp"),
                                  field<&R::nonce>("nonce"),
                                  field<&R::response_public_key>("response_public_key"),
                                  field<&R::envelope>("envelope"),
                                  field<&R::signature>("signature"),
                              });
  return d;
}

const RecordDescriptor& PlainAccountPayload::descriptor() {
  using R = PlainAccountPayload;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "PlainAccountPayload",
      {
          field<&R::action>("action").pattern_one_of({"status", "requests", "rotate_token"}),
          field<&R::account_id>("account_id"),
          field<&R::access_token>("access_token").hidden(),
      });
  return d;
}

const RecordDescriptor& SecureAccountResponse::descriptor() {
  using R = SecureAccountResponse;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "SecureAccountResponse", {
                                   field<&R::request_id>("request_id"),
                                   field<&R::encrypted_chunks>("encrypted_chunks"),
                               });
  return d;
}

const RecordDescriptor& DistributionProxyRequest::descriptor() {
  using R = DistributionProxyRequest;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "DistributionProxyRequest",
      {
          field<&R::distributor_base_url>("distributor_base_url").max_length(500),
          field<&R::distributor_api_key>("distributor_api_key").length(8, 4096).hidden(),
          field<&R::payload>("payload"),
          field<&R::timeout_seconds>("timeout_seconds").range(3.0, 180.0).has_default(),
      });
  return d;
}

const RecordDescriptor& UserDistributionRelayRequest::descriptor() {
  using R = UserDistributionRelayRequest;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "UserDistributionRelayRequest",
      {
          field<&R::payload>("payload"),
          field<&R::timeout_seconds>("timeout_seconds").range(3.0, 180.0).has_default(),
      });
  return d;
}

}  // namespace tessaron::protocol
