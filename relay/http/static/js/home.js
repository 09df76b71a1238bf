// The public home page in either language: model cards, plan cards and the
// download block, every value as the API gives it.
import { get } from './api.js';
import { append, clear, el, facts, link, say } from './dom.js';

const english = document.documentElement.lang.startsWith('en');
const locale = english ? 'en-US' : 'zh-CN';
const T = english
  ? { loadFailed: 'Could not load: ', download: 'Download', checksum: 'Checksum', file: 'File', size: 'Size',
      version: 'Version', verify: 'Verify with', bytes: 'bytes', toolConfigs: 'Tool configurations' }
  : { loadFailed: '加载失败：', download: '下载', checksum: '校验值', file: '文件', size: '大小',
      version: '版本', verify: '校验命令', bytes: '字节', toolConfigs: '工具配置' };

function modelCard(model) {
  const card = el('article', 'card model-card');
  card.dataset.code = model.code;
  const head = el('div', 'card-head');
  append(head, el('span', 'logo', model.logo), el('h3', null, model.name));
  append(card, head, el('p', 'muted', model.provider));
  append(card, el('p', `badge status-${model.status}`, model.status_label));
  append(card, el('p', null, model.summary));
  if (model.availability) append(card, el('p', 'muted availability', model.availability.status_label));
  const prices = el('ul', 'list');
  for (const price of model.prices || []) prices.append(el('li', null, price));
  append(card, prices);
  if (model.cta_href && model.cta_href.startsWith('/')) append(card, link(model.cta_href, model.cta_label, 'button'));
  return card;
}

// The relay's suffix names the monthly period and, in Chinese, the yearly one
// after a middle dot ("/月 · /年"); where it names only the month, the yearly
// suffix is the same period by the year.
function priceSuffixes(suffix) {
  const [monthly, yearly] = String(suffix || '').split('·').map((part) => part.trim());
  return [monthly, yearly || monthly.replace(/month$/, 'year').replace(/月$/, '年')];
}

function priceLine(amount, suffix, className) {
  return append(el('p', className), el('strong', null, amount), ' ', el('span', 'muted', suffix));
}

function planCard(plan) {
  const card = el('article', plan.featured ? 'card plan-card featured' : 'card plan-card');
  card.dataset.code = plan.code;
  append(card, el('p', 'eyebrow', plan.eyebrow), el('h3', null, plan.name));
  const [monthlySuffix, yearlySuffix] = priceSuffixes(plan.billing_suffix);
  append(card, priceLine(plan.monthly_price, monthlySuffix, 'price'));
  if (plan.yearly_price) append(card, priceLine(plan.yearly_price, yearlySuffix, 'price yearly'));
  append(card, el('p', null, plan.summary));
  const features = el('ul', 'list');
  for (const feature of plan.features || []) features.append(el('li', null, feature));
  append(card, features);
  // Only the relay's own sign-in page is a call to action.
  append(card, link(plan.cta_href && plan.cta_href.startsWith('/') ? plan.cta_href : '/user-login', plan.cta_label,
    plan.featured ? 'button primary cta' : 'button cta'));
  return card;
}

function downloadBlock(manifest) {
  const block = el('div', 'download');
  const artifact = manifest.artifact || {};
  append(block, facts([
    [T.version, `${manifest.name} ${manifest.version}`],
    [T.file, artifact.filename],
    [T.size, `${artifact.size_bytes} ${T.bytes}`],
    [T.checksum, artifact.sha256],
    [T.verify, manifest.verification ? manifest.verification.command : null],
  ]));
  const actions = el('p', 'actions');
  append(actions, link(manifest.download_url, T.download, 'button primary'), ' ',
    link(manifest.checksum_url, T.checksum, 'button'), ' ', link(manifest.tool_configs_url, T.toolConfigs, 'button'));
  append(block, actions);
  return block;
}

async function load(path, status, render) {
  try {
    render(await get(path));
    say(status, '');
  } catch (error) {
    say(status, T.loadFailed + error.message, true);
  }
}

function start() {
  load(`/v1/marketplace/models?locale=${locale}`, document.getElementById('models-status'), (catalog) => {
    document.getElementById('models-notice').textContent = catalog.catalog_notice || '';
    append(clear(document.getElementById('model-cards')), (catalog.models || []).map(modelCard));
  });
  load(`/v1/product/public-plans?locale=${locale}`, document.getElementById('plans-status'), (catalog) => {
    append(clear(document.getElementById('plan-cards')), (catalog.plans || []).map(planCard));
  });
  load('/download/client/manifest', document.getElementById('download-status'), (manifest) => {
    append(clear(document.getElementById('download-block')), downloadBlock(manifest));
  });
}

start();
