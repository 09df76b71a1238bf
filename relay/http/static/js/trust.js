// The trust centre: the service rows of the trust status, the marketplace
// counts and per-model table, and the published report signing key.
import { get } from './api.js';
import { append, clear, el, facts, say, table } from './dom.js';

const english = document.documentElement.lang.startsWith('en');
const locale = english ? 'en-US' : 'zh-CN';
const T = english
  ? { loadFailed: 'Could not load: ', model: 'Model', provider: 'Provider', availability: 'Availability',
      freshness: 'Evidence', checked: 'Last checked', samples: 'Samples',
      counts: ['Recommended', 'Observing', 'Paused', 'Pending', 'Fresh', 'Stale'],
      keyId: 'Key id', publicKey: 'Public key', trust: 'Trust status', keys: 'Recorded keys' }
  : { loadFailed: '加载失败：', model: '模型', provider: '厂商', availability: '可用状态',
      freshness: '检测时效', checked: '最近检测', samples: '样本数',
      counts: ['推荐', '观察中', '已暂停', '待验证', '有效', '已过期'],
      keyId: '密钥 ID', publicKey: '公钥', trust: '信任状态', keys: '已记录的密钥' };

async function load(path, status, render) {
  try {
    render(await get(path));
    say(status, '');
  } catch (error) {
    say(status, T.loadFailed + error.message, true);
  }
}

function serviceRow(service) {
  const row = el('div', 'service-row');
  row.dataset.code = service.code;
  const head = el('div', 'card-head');
  append(head, el('h3', null, service.label), el('span', `badge status-${service.status}`, service.status_label));
  append(row, head, el('p', 'muted', service.detail));
  return row;
}

load(`/v1/product/trust-status?locale=${locale}`, document.getElementById('services-status'), (status) => {
  const overall = document.getElementById('overall');
  overall.textContent = status.overall_status_label;
  overall.classList.add(`status-${status.overall_status}`);
  document.getElementById('notice').textContent = status.notice;
  append(clear(document.getElementById('service-rows')), (status.services || []).map(serviceRow));
});

load(`/v1/marketplace/status?locale=${locale}`, document.getElementById('models-status'), (status) => {
  const c = status.counts || {};
  append(clear(document.getElementById('model-counts')), facts([
    [T.counts[0], c.recommended], [T.counts[1], c.observing], [T.counts[2], c.paused],
    [T.counts[3], c.pending], [T.counts[4], c.fresh], [T.counts[5], c.stale],
  ]));
  const rows = (status.models || []).map((m) => [
    m.name, m.provider, m.availability_label, m.freshness_label, m.latest_checked_at, m.sample_count,
  ]);
  append(clear(document.getElementById('model-table')),
    table([T.model, T.provider, T.availability, T.freshness, T.checked, T.samples], rows));
  document.getElementById('models-notice').textContent = status.notice || '';
});

load('/v1/public/report-signing-key', document.getElementById('report-key-status'), (key) => {
  const block = clear(document.getElementById('report-key-facts'));
  append(block, facts([[T.keyId, key.key_id], [T.publicKey, key.public_key], [T.trust, key.trust_status]]));
  if (Array.isArray(key.keys) && key.keys.length) {
    append(block, el('h3', null, T.keys),
      table([T.keyId, T.trust], key.keys.map((k) => [k.key_id, k.status])));
  }
});
